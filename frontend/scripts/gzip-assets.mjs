// Writes a .gz sibling beside every compressible file under assets/, so the
// server can send it as is to a browser that accepts gzip.
import { readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync, constants } from 'node:zlib'

const COMPRESSIBLE = /\.(js|mjs|css|svg|json|html|txt|map)$/

export function gzipAssets() {
  let outDir = ''
  return {
    name: 'korvana-gzip-assets',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir
    },
    closeBundle() {
      const dir = join(outDir, 'assets')
      let names = []
      try {
        names = readdirSync(dir)
      } catch {
        return
      }
      for (const name of names) {
        if (!COMPRESSIBLE.test(name)) continue
        const file = join(dir, name)
        const data = readFileSync(file)
        writeFileSync(file + '.gz', gzipSync(data, { level: constants.Z_BEST_COMPRESSION }))
      }
    },
  }
}
