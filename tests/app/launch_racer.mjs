// A hostile local user's view of the launch address: polls every process's command line for a
// browser opened on "/launch?l=", redeems the first one it sees and prints what the UI server answered
// as one JSON line ({"status", "location", "screenshot"}). Prints "ready" once it is polling.
// Run as another user than the program (the test uses nobody). Arguments: how long to poll (ms) and
// the data folder of the test's program: only a browser on that folder's profile counts, so another
// test's launch addresses on the same machine are left alone.
import fs from 'node:fs';

const profile = `--user-data-dir=${process.argv[3]}/webview`;

const seen = new Set();
function scan() {
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || seen.has(pid)) continue;
    let args;
    try {
      args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (args.includes(profile)) {
      for (const a of args) {
        const m = a.match(/^--app=(http:\/\/127\.0\.0\.1:\d+\/launch\?l=\S+)$/);
        if (m) return m[1];
      }
    }
    // A process whose command line had no launch address: look at it again only if it was empty
    // (a process seen between fork and exec).
    if (args.join('') !== '') seen.add(pid);
  }
  return null;
}

async function redeem(url) {
  const res = await fetch(url, { redirect: 'manual' });
  const location = res.headers.get('location') || '';
  let screenshot = 0;
  const t = location.match(/[?&]t=([0-9a-f]{32})/);
  if (t) {
    const shot = await fetch(new URL('/api/screenshot?t=' + t[1], url));
    screenshot = shot.status;
  }
  return { status: res.status, location, screenshot };
}

process.stdout.write('ready\n');
const end = Date.now() + Number(process.argv[2] || 60000);
for (;;) {
  const url = scan();
  if (url) {
    process.stdout.write(JSON.stringify(await redeem(url)) + '\n');
    process.exit(0);
  }
  if (Date.now() > end) {
    process.stdout.write(JSON.stringify({ status: 0, location: '', screenshot: 0 }) + '\n');
    process.exit(0);
  }
  await new Promise((r) => setImmediate(r));
}
