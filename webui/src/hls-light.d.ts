// The light build of hls.js has the full build's interface, less subtitles and DRM.
declare module "hls.js/light" {
  export * from "hls.js";
  export { default } from "hls.js";
}
