// The stores import each other without a ring: in a ring the load order decides which store
// module sees another half-initialised, and no store of it can be loaded or tested alone.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'

const stores = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src', 'stores')

function modules(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const file = path.join(dir, entry.name)
    if (entry.isDirectory()) return modules(file)
    return /\.(ts|vue)$/.test(entry.name) ? [file] : []
  })
}

// Imports that stay at run time (not `import type`) of other stores.
function importsOf(file: string): string[] {
  const text = fs.readFileSync(file, 'utf8')
  const found: string[] = []
  for (const match of text.matchAll(/^\s*import\s+(?!type\s)[^'"]*?['"]([^'"]+)['"]/gm)) {
    const spec = match[1]!
    const base = spec.startsWith('@/stores/')
      ? path.join(stores, spec.slice('@/stores/'.length))
      : spec.startsWith('.')
        ? path.resolve(path.dirname(file), spec)
        : null
    if (base !== null && fs.existsSync(`${base}.ts`)) found.push(`${base}.ts`)
  }
  return found
}

function rings(): string[][] {
  const graph = new Map(modules(stores).map((file) => [file, importsOf(file)]))
  const done = new Set<string>()
  const found: string[][] = []
  const visit = (file: string, trail: string[]): void => {
    const at = trail.indexOf(file)
    if (at >= 0) {
      found.push(trail.slice(at).map((f) => path.basename(f)))
      return
    }
    if (done.has(file)) return
    for (const next of graph.get(file) ?? []) visit(next, [...trail, file])
    done.add(file)
  }
  for (const file of graph.keys()) visit(file, [])
  return found
}

describe('store imports', () => {
  it('form no ring', () => {
    expect(rings()).toEqual([])
  })
})
