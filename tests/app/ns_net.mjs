// The networks of the direct-link tests, in namespaces: one "public" namespace that routes between
// sites (and runs the server), and sites of each kind a computer sits behind. Every namespace and
// interface name starts with "p2p" and the caller's tag; removeNet deletes the namespaces, and with
// them every interface in them. Needs root.
import { execFileSync } from 'node:child_process';

function sh(args) { return execFileSync(args[0], args.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] }).toString(); }
function inNs(ns, args) { return sh(['ip', 'netns', 'exec', ns, ...args]); }

// Site kinds. NAT rules apply on the router's outside interface.
//   open:   the computer has a public address of its own
//   home:   masquerade; unsolicited UDP to the router itself is dropped (a typical home router)
//   takes:  masquerade; the router takes unsolicited UDP to itself (its connection tracking then keeps
//           a peer's early punch against the port, and the inside computer's packets get another one)
//   random: masquerade with a fresh random port for every new destination; unsolicited UDP dropped
//   lan:    a home router with two computers on one LAN
//   nat:    a home router with two inside networks, routed between each other
const SITES = [
  { name: 'open1', kind: 'open' },
  { name: 'open2', kind: 'open' },
  { name: 'home1', kind: 'home' },
  { name: 'home2', kind: 'home' },
  { name: 'takes1', kind: 'takes' },
  { name: 'random1', kind: 'random' },
  { name: 'random2', kind: 'random' },
  { name: 'lan', kind: 'lan' },
  { name: 'nat', kind: 'nat' },
];

// Builds the whole network. Returns { pub, namespaces, comps }: comps maps a computer's name to
// { ns, addr (its own address), outside (the address the server sees), server (the server's address
// from there) }. On a failure half-way, what was made is removed before the error is rethrown.
export function buildNet(tag) {
  const net = { pub: `p2p${tag}pub`, namespaces: [], comps: {} };
  const ifn = (s) => `p2p${tag}${s}`;  // at most 15 characters: tag is up to 6
  const addNs = (ns) => {
    sh(['ip', 'netns', 'add', ns]);
    net.namespaces.push(ns);
    inNs(ns, ['ip', 'link', 'set', 'lo', 'up']);
    return ns;
  };
  const veth = (a, aName, aAddr, b, bName, bAddr) => {
    sh(['ip', 'link', 'add', aName, 'netns', a, 'type', 'veth', 'peer', 'name', bName, 'netns', b]);
    if (aAddr) inNs(a, ['ip', 'addr', 'add', aAddr, 'dev', aName]);
    if (bAddr) inNs(b, ['ip', 'addr', 'add', bAddr, 'dev', bName]);
    inNs(a, ['ip', 'link', 'set', aName, 'up']);
    inNs(b, ['ip', 'link', 'set', bName, 'up']);
  };
  try {
    addNs(net.pub);
    inNs(net.pub, ['sysctl', '-q', '-w', 'net.ipv4.ip_forward=1']);
    SITES.forEach((site, i) => {
      const k = i + 1;
      const server = `10.77.${k}.1`;
      const outside = `10.77.${k}.2`;
      if (site.kind === 'open') {
        const ns = addNs(`p2p${tag}${site.name}`);
        veth(net.pub, ifn(`p${k}`), `${server}/24`, ns, ifn('e'), `${outside}/24`);
        inNs(ns, ['ip', 'route', 'add', 'default', 'via', server]);
        net.comps[site.name] = { ns, addr: outside, outside, server };
        return;
      }
      const router = addNs(`p2p${tag}${site.name}r`);
      const wan = ifn('w');
      veth(net.pub, ifn(`p${k}`), `${server}/24`, router, wan, `${outside}/24`);
      inNs(router, ['ip', 'route', 'add', 'default', 'via', server]);
      inNs(router, ['sysctl', '-q', '-w', 'net.ipv4.ip_forward=1']);
      const masq = ['iptables', '-t', 'nat', '-A', 'POSTROUTING', '-o', wan, '-j', 'MASQUERADE'];
      if (site.kind === 'random') masq.push('--random');
      inNs(router, masq);
      if (site.kind !== 'takes') {
        inNs(router, ['iptables', '-A', 'INPUT', '-i', wan, '-p', 'udp', '-m', 'conntrack', '--ctstate', 'NEW', '-j', 'DROP']);
      }
      const inside = (compName, subnet, host, routerIf) => {
        const ns = addNs(`p2p${tag}${compName}`);
        const addr = `192.168.${subnet}.${host}`;
        return { ns, addr, routerIf, gw: `192.168.${subnet}.1` };
      };
      if (site.kind === 'lan') {
        // Two computers on one bridge inside the router.
        const br = ifn('b');
        inNs(router, ['ip', 'link', 'add', br, 'type', 'bridge']);
        inNs(router, ['ip', 'addr', 'add', `192.168.${k}.1/24`, 'dev', br]);
        inNs(router, ['ip', 'link', 'set', br, 'up']);
        for (const [j, name] of [[2, 'lan1'], [3, 'lan2']]) {
          const c = inside(name, k, j);
          veth(router, ifn(`b${j}`), null, c.ns, ifn('e'), `${c.addr}/24`);
          inNs(router, ['ip', 'link', 'set', ifn(`b${j}`), 'master', br]);
          inNs(c.ns, ['ip', 'route', 'add', 'default', 'via', c.gw]);
          net.comps[name] = { ns: c.ns, addr: c.addr, outside, server };
        }
        return;
      }
      if (site.kind === 'nat') {
        for (const [subnet, name, rif] of [[k, 'nat1', 'l'], [k + 100, 'nat2', 'm']]) {
          const c = inside(name, subnet, 2);
          veth(router, ifn(rif), `${c.gw}/24`, c.ns, ifn('e'), `${c.addr}/24`);
          inNs(c.ns, ['ip', 'route', 'add', 'default', 'via', c.gw]);
          net.comps[name] = { ns: c.ns, addr: c.addr, outside, server };
        }
        return;
      }
      const c = inside(site.name, k, 2);
      veth(router, ifn('l'), `${c.gw}/24`, c.ns, ifn('e'), `${c.addr}/24`);
      inNs(c.ns, ['ip', 'route', 'add', 'default', 'via', c.gw]);
      net.comps[site.name] = { ns: c.ns, addr: c.addr, outside, server };
    });
  } catch (e) {
    removeNet(net);
    throw e;
  }
  return net;
}

// Deletes every namespace buildNet made; safe to call more than once.
export function removeNet(net) {
  for (const ns of net.namespaces.splice(0)) {
    try { sh(['ip', 'netns', 'del', ns]); } catch { /* gone */ }
  }
}
