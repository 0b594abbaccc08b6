import { defineConfig } from "vitest/config";

// The service serves these files itself from its embedded table: everything stays on its origin
// (no inline assets, no inline script), hashed files go under /assets/.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2020",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // hls.js (a lazy chunk, only with a stream configured) is the one large file.
    chunkSizeWarningLimit: 450,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
