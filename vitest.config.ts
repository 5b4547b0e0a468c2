import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['apps/web/src/**/*.test.{ts,tsx}', 'apps/web/build/**/*.test.ts', 'packages/ui/src/**/*.test.{ts,tsx}'],
    setupFiles: ['packages/ui/src/test/setup.ts'],
    restoreMocks: true,
    testTimeout: 20_000,
    watch: false,
  },
});
