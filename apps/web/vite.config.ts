import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { keepStartPageInline } from './build/start-page.ts';

// The host embeds dist/ as its asset table; the two inline scripts of index.html must reach dist
// byte for byte, because the host hashes their text for the page's script policy.
export default defineConfig({
  root: import.meta.dirname,
  base: '/',
  plugins: [react(), keepStartPageInline()],
  server: { port: 5173, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            { name: 'react', test: /[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]/, priority: 2 },
            { name: 'quor-core', test: /[\\/]packages[\\/]ui[\\/]/, priority: 1 },
          ],
        },
      },
    },
  },
});
