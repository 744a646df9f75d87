import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import AutoImport from 'unplugin-auto-import/vite'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import { gzipAssets } from './scripts/gzip-assets.mjs'

// The bundle is served by the program: hashed files from /static/_app/assets/
// (cached for a year, precompressed), the entry index.html for /app and every
// path below it.
export default defineConfig({
  base: '/static/_app/',
  plugins: [
    vue(),
    AutoImport({ resolvers: [ElementPlusResolver()], dts: false }),
    Components({ resolvers: [ElementPlusResolver()], dts: false }),
    gzipAssets(),
  ],
  build: {
    outDir: '../webapp/static/_app',
    emptyOutDir: true,
    chunkSizeWarningLimit: 900,
    reportCompressedSize: false,
  },
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
  },
})
