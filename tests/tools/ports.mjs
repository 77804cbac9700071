// A loopback port for a server that a test stops and starts again on the same address.
//
// A port that a server got by binding port 0 comes from the kernel's ephemeral range: once that
// server stops, any other program binding port 0 or connecting out may be given it, and the restarted
// server then fails to bind or, worse, a client meets the other program there. A port below (or above)
// that range is never handed out that way, and no test binds a fixed port except through this helper,
// which picks at random and checks that the port is free.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';

function ephemeralRange() {
  try {
    const [lo, hi] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (lo > 0 && hi >= lo) return [lo, hi];
  } catch {
    // not Linux, or no /proc: the kernel's usual default
  }
  return [32768, 60999];
}

function canListen(port) {
  return new Promise((resolve) => {
    const s = createServer();
    s.once('error', () => resolve(false));
    s.listen({ port, host: '127.0.0.1', exclusive: true }, () => s.close(() => resolve(true)));
  });
}

export async function restartablePort() {
  const [lo, hi] = ephemeralRange();
  // The wider of the two gaps around the ephemeral range, above the well-known and registered ports
  // that programs on the machine bind by name.
  const below = [10000, lo - 1];
  const above = [hi + 1, 65535];
  const [from, to] = below[1] - below[0] >= above[1] - above[0] ? below : above;
  if (to - from < 100) throw new Error(`no room outside the ephemeral port range ${lo}-${hi}`);
  for (let i = 0; i < 50; i++) {
    const port = from + Math.floor(Math.random() * (to - from + 1));
    if (await canListen(port)) return port;
  }
  throw new Error(`no free port found in ${from}-${to}`);
}
