// Starts the loopback stand-in of the web service (standin.py) for the pages' tests.
//
//   const s = await startStandIn({ filesDir });   // filesDir is optional
//   s.baseUrl                                      // "http://127.0.0.1:<port>"
//   await s.script('/api/v1/vocab', [{ status: 500, body: { error: 'x' } }]);
//   await s.requests('/api/v1/vocab')              // recorded requests, oldest first, at or
//   await s.requests('/api/v1/vocab', { method: 'POST' })  // below the path; preflights too
//   await s.addFile('update.bin', bytes, { chunk_size: 1024 });
//   await s.reset(); await s.stop();
//
// The reply and record formats are described at the top of standin.py. Each call starts its own
// server process on a free port; the server also ends by itself when this process is gone.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const SERVER = fileURLToPath(new URL('./standin.py', import.meta.url));
// As long as scripts/testenv waits for its own servers: on a machine loaded far beyond its cores
// a Python start can take many seconds.
export const START_LIMIT_MS = 120_000;

function readPort(child) {
  return new Promise((resolve, reject) => {
    let out = '';
    const late = () =>
      fail(
        new Error(
          `the stand-in server (tests/standin/standin.py, process ${child.pid}) did not start ` +
            `within ${START_LIMIT_MS / 1000} s`,
        ),
      );
    const timer = setTimeout(late, START_LIMIT_MS);
    function fail(e) {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(e);
    }
    child.once('error', fail);
    child.once('exit', (code, signal) =>
      fail(new Error(`the stand-in server (tests/standin/standin.py) exited at start (${signal ?? code})`)),
    );
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      child.removeAllListeners('error');
      child.stdout.destroy();
      resolve(Number(out.slice(0, nl)));
    });
  });
}

export async function startStandIn({ filesDir, python = 'python3' } = {}) {
  const args = [SERVER, '--watch-parent'];
  if (filesDir) args.push('--files', filesDir);
  const child = spawn(python, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await readPort(child);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  // A forgotten stop() must not keep the test process alive; --watch-parent cleans up then.
  child.unref();
  const baseUrl = `http://127.0.0.1:${port}`;

  async function control(method, call, body) {
    const init = { method };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers = { 'Content-Type': 'application/json' };
    }
    const res = await fetch(`${baseUrl}/__control/${call}`, init);
    const text = await res.text();
    if (!res.ok) throw new Error(`stand-in control ${call} failed: ${res.status} ${text}`);
    return JSON.parse(text);
  }

  return {
    baseUrl,
    port,
    script: (endpoint, replies) => control('POST', 'script', { endpoint, replies }),
    requests: (path, { method } = {}) => {
      const q = new URLSearchParams();
      if (path) q.set('path', path);
      if (method) q.set('method', method);
      const qs = q.toString();
      return control('GET', qs ? `requests?${qs}` : 'requests');
    },
    reset: () => control('POST', 'reset', {}),
    // content: a string, a Uint8Array or null (then options.path names a file on disk).
    addFile: (name, content, options = {}) => {
      const spec = { ...options, name };
      if (content !== null && content !== undefined) {
        spec.base64 = Buffer.from(content).toString('base64');
      }
      return control('POST', 'files', spec);
    },
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.ref();
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}
