import { defineConfig, type Plugin } from 'vitest/config';
import vue from '@vitejs/plugin-vue';

// The desktop program carries exactly three files: index.html, app.js and app.css.
// Everything else (fonts, icons) is inlined so the page never reaches the network.
// The script is a classic deferred script (not a module, no crossorigin attribute) so
// that it loads the same way from the desktop program's own URI scheme as from a file
// server.
function classicScriptTags(): Plugin {
  return {
    name: 'classic-script-tags',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml(html) {
      return html
        .replace(/<script type="module" crossorigin src="([^"]+)"><\/script>/g, '<script defer src="$1"></script>')
        .replace(/<link rel="stylesheet" crossorigin href=/g, '<link rel="stylesheet" href=');
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [vue(), classicScriptTags()],
  define: {
    // Shown in the side bar footer; overridable at build time.
    __MAKER_NAME__: JSON.stringify(process.env.UI_MAKER_NAME || 'Zorventis Labs'),
  },
  // The development server is for this machine only.
  server: { host: '127.0.0.1', strictPort: false },
  preview: { host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: () => true,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    rollupOptions: {
      output: {
        format: 'iife',
        entryFileNames: 'app.js',
        assetFileNames: (info) => (info.names?.some((n) => n.endsWith('.css')) ? 'app.css' : '[name][extname]'),
      },
    },
  },
  test: {
    include: ['test/**/*.test.ts'],
    environment: 'node',
  },
});
