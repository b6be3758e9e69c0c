// Says whether a Node.js version satisfies the `engines.node` range of every package in the
// given lock files: exits 0 when it does, 1 naming the first package that refuses it.
//   node scripts/node-accepts.mjs [--version X.Y.Z] LOCKFILE...   (default: this Node.js)
// The ranges of lock files use the plain forms of semantic versioning only: `||` between
// alternatives, comparators separated by blanks, each one of `>=`, `>`, `<=`, `<`, `=`, `^` or
// `~` before a version, or a bare version that may leave out its minor or patch number.
import { readFileSync } from 'node:fs'

const args = process.argv.slice(2)
let version = process.versions.node
if (args[0] === '--version') {
  version = args[1]
  args.splice(0, 2)
}

const parse = (text) => {
  const parts = text.replace(/^v/, '').split('.')
  if (parts.length > 3 || parts.some((p) => !/^(\d+|x|\*)$/.test(p))) {
    throw new Error(`cannot read version '${text}'`)
  }
  return parts.filter((p) => /^\d+$/.test(p)).map(Number)
}
const compare = (a, b) => {
  for (let i = 0; i < 3; i++) {
    if ((a[i] ?? 0) !== (b[i] ?? 0)) return (a[i] ?? 0) - (b[i] ?? 0)
  }
  return 0
}
// `v` starts with the given parts (a partial version is a prefix).
const within = (v, parts) => parts.every((p, i) => v[i] === p)

const comparator = (v, text) => {
  const [, op = '', rest] = /^(>=|<=|>|<|=|\^|~)?(.*)$/.exec(text)
  if (rest === '*' || rest === 'x') return true
  const want = parse(rest)
  switch (op) {
    case '>=':
      return compare(v, want) >= 0
    case '>':
      return want.length < 3 ? !within(v, want) && compare(v, want) > 0 : compare(v, want) > 0
    case '<=':
      return want.length < 3 ? within(v, want) || compare(v, want) < 0 : compare(v, want) <= 0
    case '<':
      return compare(v, want) < 0
    case '^': {
      // The same first non-zero part.
      const fixed = want.findIndex((p) => p !== 0)
      const keep = fixed === -1 ? want : want.slice(0, fixed + 1)
      return compare(v, want) >= 0 && within(v, keep)
    }
    case '~':
      return compare(v, want) >= 0 && within(v, want.slice(0, Math.min(2, want.length)))
    default:
      return within(v, want)
  }
}

const satisfies = (versionText, range) => {
  const v = parse(versionText)
  return range.split('||').some((alternative) => {
    const comparators = alternative.trim().replace(/(>=|<=|>|<|=|\^|~)\s+/g, '$1').split(/\s+/)
    return comparators.filter((c) => c !== '').every((c) => comparator(v, c))
  })
}

for (const file of args) {
  const lock = JSON.parse(readFileSync(file, 'utf8'))
  for (const [name, entry] of Object.entries(lock.packages ?? {})) {
    const range = entry.engines?.node
    if (typeof range !== 'string') continue
    let ok
    try {
      ok = satisfies(version, range)
    } catch (e) {
      console.error(`${file}: ${name}: ${e.message} in '${range}'`)
      process.exit(1)
    }
    if (!ok) {
      console.error(`Node.js ${version} is refused by ${name || 'the package'} (${range}) in ${file}`)
      process.exit(1)
    }
  }
}
