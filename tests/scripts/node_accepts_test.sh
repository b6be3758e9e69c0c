#!/usr/bin/env bash
# scripts/node-accepts.mjs reads the `engines.node` ranges of lock files as npm does, and the
# Node.js that scripts/setup-node.sh brings is one that every locked package accepts.
#   node_accepts_test.sh SOURCE_DIR
set -euo pipefail

src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
export PATH=$src/.tools/node/bin:$PATH

# RANGE; VERSION; yes or no
while IFS=';' read -r range version want; do
  printf '{"packages":{"":{},"node_modules/a":{"engines":{"node":"%s"}}}}' "$range" >"$work/lock.json"
  if node "$src/scripts/node-accepts.mjs" --version "$version" "$work/lock.json" 2>"$work/err"; then
    got=yes
  else
    got=no
  fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$range' and $version: $got, not $want $(cat "$work/err")"
    status=1
  fi
done <<'CASES'
^20.19.0 || >=22.12.0;20.18.9;no
^20.19.0 || >=22.12.0;20.19.0;yes
^20.19.0 || >=22.12.0;21.7.0;no
^20.19.0 || >=22.12.0;22.12.0;yes
^22.22.2 || ^24.15.0 || >=26.0.0;22.22.1;no
^22.22.2 || ^24.15.0 || >=26.0.0;22.22.2;yes
^22.22.2 || ^24.15.0 || >=26.0.0;23.0.0;no
^22.22.2 || ^24.15.0 || >=26.0.0;24.14.9;no
^22.22.2 || ^24.15.0 || >=26.0.0;26.0.0;yes
>= 12.0.0;12.0.0;yes
>= 12.0.0;11.9.9;no
>=16 || 14 >=14.17;14.16.0;no
>=16 || 14 >=14.17;14.17.0;yes
>=16 || 14 >=14.17;15.0.0;no
18 || 20 || >=22;19.9.9;no
18 || 20 || >=22;20.0.0;yes
^0.2.3;0.3.0;no
~1.2;1.2.9;yes
~1.2;1.3.0;no
<=20;20.5.0;yes
<21;21.0.0;no
*;4.0.0;yes
CASES

# The locked packages of the page and of the end-to-end runner.
locks=("$src/ui/package-lock.json" "$src/tests/e2e/package-lock.json")
pinned=$(sed -n 's/^version=//p' "$src/scripts/setup-node.sh")
if ! out=$(node "$src/scripts/node-accepts.mjs" --version "$pinned" "${locks[@]}" 2>&1); then
  echo "FAIL: the locked packages refuse the Node.js that setup-node.sh brings ($pinned): $out"
  status=1
fi
# Debian 12's own Node.js is refused, with the package that refuses it named.
if out=$(node "$src/scripts/node-accepts.mjs" --version 18.20.4 "${locks[@]}" 2>&1); then
  echo "FAIL: the locked packages accept Node.js 18.20.4"
  status=1
elif ! grep -q "refused by node_modules/" <<<"$out"; then
  echo "FAIL: the refusal names no package: $out"
  status=1
fi

exit $status
