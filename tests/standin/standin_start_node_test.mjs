// The stand-in's start from Node as a loaded machine makes it: a server that takes longer than
// twenty seconds to listen is still waited for, and one that fails to start is named.
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { startStandIn } from './standin.mjs';

const dir = mkdtempSync(join(tmpdir(), 'murmelix-standin-start-'));
after(() => rmSync(dir, { recursive: true, force: true }));

function python(name, script) {
  const path = join(dir, name);
  writeFileSync(path, `#!/bin/sh\n${script}`);
  chmodSync(path, 0o755);
  return path;
}

test('a server slow to listen is waited for', async () => {
  const s = await startStandIn({ python: python('slow', 'sleep 25\nexec python3 "$@"\n') });
  try {
    assert.equal((await fetch(`${s.baseUrl}/__control/ping`)).status, 200);
  } finally {
    await s.stop();
  }
});

test('a server that ends at its start is named', async () => {
  await assert.rejects(startStandIn({ python: python('broken', 'exit 3\n') }), {
    message: 'the stand-in server (tests/standin/standin.py) exited at start (3)',
  });
});
