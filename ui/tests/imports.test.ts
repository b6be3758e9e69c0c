// The page's modules import each other without a ring: in a ring the load order decides which
// module sees another half-initialised, and no module of it can be loaded or tested alone.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'

const src = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src')

function modules(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const file = path.join(dir, entry.name)
    if (entry.isDirectory()) return modules(file)
    return /\.(ts|vue)$/.test(entry.name) ? [file] : []
  })
}

// The module file an import names, when it is one of the page's own.
function resolve(from: string, spec: string): string | null {
  const base = spec.startsWith('@/')
    ? path.join(src, spec.slice('@/'.length))
    : spec.startsWith('.')
      ? path.resolve(path.dirname(from), spec)
      : null
  if (base === null) return null
  for (const file of [base, `${base}.ts`, path.join(base, 'index.ts')]) {
    if (/\.(ts|vue)$/.test(file) && fs.existsSync(file) && fs.statSync(file).isFile()) return file
  }
  return null
}

// Static imports and re-exports that stay at run time (not `import type`); a dynamic
// `import()` loads later and closes no ring.
function importsOf(file: string): string[] {
  const text = fs.readFileSync(file, 'utf8')
  const found: string[] = []
  for (const match of text.matchAll(
    /^\s*(?:import\s+(?!type\s)[^'"]*?|export\s+(?!type\s)[^'"]*?\sfrom\s*)['"]([^'"]+)['"]/gm,
  )) {
    const target = resolve(file, match[1]!)
    if (target !== null) found.push(target)
  }
  return found
}

function rings(files: string[]): string[][] {
  const graph = new Map(files.map((file) => [file, importsOf(file)]))
  const done = new Set<string>()
  const found: string[][] = []
  const visit = (file: string, trail: string[]): void => {
    const at = trail.indexOf(file)
    if (at >= 0) {
      found.push(trail.slice(at).map((f) => path.relative(src, f)))
      return
    }
    if (done.has(file)) return
    for (const next of graph.get(file) ?? []) visit(next, [...trail, file])
    done.add(file)
  }
  for (const file of graph.keys()) visit(file, [])
  return found
}

describe('module imports', () => {
  it('form no ring anywhere in the page', () => {
    expect(rings(modules(src))).toEqual([])
  })

  it('are all seen by the guard, whatever their form', () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ring-'))
    try {
      const write = (name: string, text: string) => fs.writeFileSync(path.join(dir, name), text)
      write('a.ts', "import {\n  b,\n} from './b'\nexport const a = b\n")
      write('b.ts', "export { c as b } from './c.vue'\n")
      write('c.vue', '<script setup lang="ts">\nimport { a } from \'./a\'\n</script>\n')
      write('d.ts', "import type { a } from './a'\nexport const d = () => import('./a')\n")
      const files = ['a.ts', 'b.ts', 'c.vue', 'd.ts'].map((name) => path.join(dir, name))
      const found = rings(files).map((ring) => ring.map((f) => path.basename(f)))
      expect(found).toEqual([['a.ts', 'b.ts', 'c.vue']])
    } finally {
      fs.rmSync(dir, { recursive: true, force: true })
    }
  })
})
