// The pages' way in: start the stand-in from Node, script it, read what it recorded.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startStandIn } from './standin.mjs';

test('scripts, records, serves files and stops', async () => {
  const s = await startStandIn();
  try {
    await s.script('POST /api/v1/vocab', [{ status: 409, body: { error: 'Already there' } }]);
    const headers = { Authorization: 'Bearer t', 'Content-Type': 'application/json' };
    const item = { kind: 'replacement', from: 'a', to: 'b' };
    const refused = await fetch(`${s.baseUrl}/api/v1/vocab`, {
      method: 'POST', headers, body: JSON.stringify(item),
    });
    assert.equal(refused.status, 409);
    assert.deepEqual(await refused.json(), { error: 'Already there' });
    const added = await fetch(`${s.baseUrl}/api/v1/vocab`, {
      method: 'POST', headers, body: JSON.stringify(item),
    });
    const { id } = await added.json();
    const list = await (await fetch(`${s.baseUrl}/api/v1/vocab`, { headers })).json();
    assert.deepEqual(list, { replacements: [{ id, from: 'a', to: 'b' }], terms: [] });

    const recs = await s.requests('/api/v1/vocab');
    assert.equal(recs.length, 3);
    assert.deepEqual(recs[0].json, item);
    assert.equal(recs[0].headers.authorization, 'Bearer t');
    assert.equal((await s.requests('/api/v1/vocab', { method: 'POST' })).length, 2);

    await s.addFile('u.bin', new Uint8Array([0, 1, 2, 255]), { chunk_size: 1 });
    const file = new Uint8Array(await (await fetch(`${s.baseUrl}/files/u.bin`)).arrayBuffer());
    assert.deepEqual([...file], [0, 1, 2, 255]);

    await s.reset();
    assert.deepEqual(await s.requests(), []);
  } finally {
    await s.stop();
  }
  await assert.rejects(fetch(`${s.baseUrl}/__control/ping`));
});
