#!/usr/bin/env bash
# Builds the page and runs its checks: Chrome 102 CSS check, Vitest on the logic, and the
# browser tests in Debian's Chromium against the production build. Screenshots: artifacts/ui/.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules ]; then npm ci --no-audit --no-fund; fi
npm run --silent build
npm run --silent check:css
npx svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output human
npx vitest run
npx vitest run --config vitest.browser.config.ts
