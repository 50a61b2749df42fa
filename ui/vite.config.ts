import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';
import { builtFileNames } from './scripts/built-files.mjs';

// The built files keep fixed names: the desktop's file table and the modules' imports refer to
// them, so they must not change from one build to the next.
function chunkFileName(chunk: { facadeModuleId: string | null; isDynamicEntry: boolean }): string {
  const id = chunk.facadeModuleId ?? '';
  if (chunk.isDynamicEntry && id.includes('/src/pages/dashboard/')) return builtFileNames.dashboard;
  if (chunk.isDynamicEntry && id.includes('/src/pages/settings/')) return builtFileNames.settings;
  return builtFileNames.shared;
}

export default defineConfig({
  plugins: [react()],
  base: '/',
  server: { host: 'localhost', port: 4001, strictPort: true },
  preview: { host: '127.0.0.1', port: 4001, strictPort: true },
  build: {
    target: 'chrome102',
    cssCodeSplit: false,
    sourcemap: false,
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        entryFileNames: builtFileNames.entry,
        chunkFileNames: chunkFileName,
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n.endsWith('.css'))
            ? builtFileNames.stylesheet
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
});
