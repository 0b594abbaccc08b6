import { useEffect, useRef, useState } from "preact/hooks";

// One video of the studio, read through the service's stream proxy. HLS playlists need hls.js
// in Chromium; it is loaded only when such a stream is configured.
export function Video({ label, path, sourceUrl }: { label: string; path: string; sourceUrl: string }) {
  const ref = useRef<HTMLVideoElement>(null);
  const [error, setError] = useState("");

  useEffect(() => {
    const video = ref.current;
    if (!video) return;
    let destroy = () => {};
    let cancelled = false;
    setError("");
    const hls = sourceUrl.includes(".m3u8");
    if (hls && !video.canPlayType("application/vnd.apple.mpegurl")) {
      import("hls.js/light").then(({ default: Hls }) => {
        if (cancelled) return;
        if (!Hls.isSupported()) {
          setError("this browser cannot play the stream");
          return;
        }
        const player = new Hls({ enableWorker: false, lowLatencyMode: true });
        player.on(Hls.Events.ERROR, (_e, data) => {
          if (data.fatal) setError("stream unavailable");
        });
        player.loadSource(path);
        player.attachMedia(video);
        destroy = () => player.destroy();
      });
    } else {
      video.src = path;
      destroy = () => {
        video.removeAttribute("src");
        video.load();
      };
    }
    return () => {
      cancelled = true;
      destroy();
    };
  }, [path, sourceUrl]);

  return (
    <figure class="video">
      <video ref={ref} muted autoplay playsInline onError={() => setError("stream unavailable")} />
      <figcaption>
        {label}
        {error ? <span class="video-error"> · {error}</span> : null}
      </figcaption>
    </figure>
  );
}
