#!/usr/bin/env bash
# Installs the real MCP server that the tests start with node into
# tests/support/npm/node_modules (project-local and ignored by git, never global),
# at the versions pinned in tests/support/npm/package-lock.json. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/../tests/support/npm"

if ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi

if [ -f node_modules/@modelcontextprotocol/server-memory/package.json ] \
   && cmp -s package-lock.json node_modules/.qv-installed-lock 2>/dev/null; then
  exit 0
fi
# --ignore-scripts: nothing from the registry runs at install time.
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
cp package-lock.json node_modules/.qv-installed-lock
