// The browser client's WebSocket with the `ws` client: admission, packets, events, slow
// readers, many requests and the message limit.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TestServer, open, collect } = require('./ws_server');

const closed = (ws) => new Promise((resolve) => (ws.readyState === ws.CLOSED ? resolve() : ws.on('close', (code) => resolve(code))));

describe('admission', () => {
  let s;
  before(async () => {
    s = await TestServer.start();
  });
  after(async () => assert.equal(await s.stop(), 0));

  test('requests without a valid login session get 403 and no upgrade', async () => {
    const expired = await s.login('old');
    await s.command('advance 60000', 'ok');
    const noLogin = (await s.command('nologin', 'session ')).split(' ')[1];
    const cases = [
      ['no sub-protocol', undefined],
      ['unknown id', 'f123'],
      ['user without a text login', noLogin],
      ['expired session', expired],
    ];
    for (const [what, protocol] of cases) {
      const r = await open(s.url, protocol);
      assert.equal(r.status, 403, what);
    }
  });

  test('a session is admitted until its lifetime ends', async () => {
    const id = await s.login('edge');
    await s.command('advance 59999', 'ok');
    const r = await open(s.url, id);
    assert.ok(r.ws, 'admitted one second before the end');
    r.ws.close();
    await closed(r.ws);
  });

  test('no Origin and the same origin are admitted, the id echoed; a closed socket ends the session', async () => {
    for (const origin of [undefined, `http://127.0.0.1:${s.port}`, `HTTP://127.0.0.1:${s.port}/page`]) {
      const id = await s.login('ivan');
      const mark = s.lines.length;
      const r = await open(s.url, [id, 'other'], origin ? { origin } : {});
      assert.ok(r.ws, `admitted with origin ${origin}`);
      assert.equal(r.ws.protocol, id);
      await s.lineAfter(mark, (l) => l.startsWith('INFO') && l.includes('login user: ivan'));
      r.ws.close(1001);
      await closed(r.ws);
      await s.lineAfter(mark, (l) => l.startsWith('INFO') && l.endsWith(' disconnect:  close 1001'));
      const again = await open(s.url, id);
      assert.equal(again.status, 403, 'a second socket after the first closed');
    }
    // The count drops when the request's handler returns, a moment after the client has
    // its 403.
    const n = await s.commandUntil('connections', 'connections ', (a) => a === 'connections 0');
    assert.equal(n, 'connections 0');
  });

  test('ports left out are the default ports of the origin\'s scheme', async () => {
    const cases = [
      ['example.com', 'http://example.com', true],
      ['example.com', 'http://EXAMPLE.com:80', true],
      ['example.com:80', 'http://example.com', true],
      ['example.com', 'https://example.com', true],
      ['example.com:443', 'https://example.com', true],
      ['example.com', 'https://example.com:80', false],
      ['example.com:80', 'https://example.com', false],
      ['example.com', 'http://example.com:8080', false],
      ['[::1]:7775', 'http://[::1]:7775', true],
      ['[::1]:7775', 'http://[::1]', false],
    ];
    for (const [host, origin, admitted] of cases) {
      const id = await s.login('ivan');
      const r = await open(s.url, id, { origin, headers: { Host: host } });
      assert.equal(Boolean(r.ws), admitted, `Host ${host}, Origin ${origin}`);
      if (r.ws) {
        r.ws.close();
        await closed(r.ws);
      } else assert.equal(r.status, 403);
    }
  });

  test('another origin gets 403 and an upgrade error line', async () => {
    const cases = [
      'http://evil.example',
      `http://127.0.0.1:${s.port + 1}`,
      `http://localhost:${s.port}`,
      'null',
    ];
    for (const origin of cases) {
      const id = await s.login('ivan');
      const mark = s.lines.length;
      const r = await open(s.url, id, { origin });
      assert.equal(r.status, 403, origin);
      await s.lineAfter(mark, (l) => l.startsWith('ERROR') && l.includes(' error upgrade: request origin not allowed'));
    }
  });
});

describe('packets and events', () => {
  let s;
  let a;
  let b;
  before(async () => {
    s = await TestServer.start();
    a = (await open(s.url, await s.login('ivan'))).ws;
    b = (await open(s.url, await s.login('olga'))).ws;
  });
  after(async () => {
    a.terminate();
    b.terminate();
    assert.equal(await s.stop(), 0);
  });

  test('replies', async () => {
    const mark = s.lines.length;
    const got = collect(a);
    const cases = [
      ['{"cmd":"ping","id":"7"}', '{"cmd":"ping","id":"7","p":null,"code":0,"desc":""}'],
      ['{"cmd":"foo","id":"1","p":{}}', '{"cmd":"foo","id":"1","p":null,"code":11001,"desc":"#11001 bad packet"}'],
      ['{"cmd":"Ping","id":"2"}', '{"cmd":"Ping","id":"2","p":null,"code":11001,"desc":"#11001 bad packet"}'],
      ['{"cmd":"exec","id":"3","p":{}}', '{"cmd":"exec","id":"3","p":{},"code":0,"desc":""}'],
      ['{"cmd":"update","id":"4","p":{}}', '{"cmd":"update","id":"4","p":null,"code":12000,"desc":"#20000 folder not found"}'],
      ['{"cmd":"insert","id":"5","p":{}}', '{"cmd":"insert","id":"5","p":null,"code":11001,"desc":"#11001 bad packet"}'],
      ['{"id":"6"}', '{"cmd":"","id":"6","p":null,"code":11001,"desc":"#11001 bad packet"}'],
    ];
    for (const [request, reply] of cases) {
      got.length = 0;
      a.send(request);
      await got.until((g) => g.length === 1);
      assert.equal(got[0].text, reply, request);
      assert.equal(got[0].binary, false, request);
    }
    // The log comes through another pipe than the replies: wait for the line.
    await s.lineAfter(mark, (l) => l.includes('parse out pack:'));
    assert.equal(s.logged('parse out pack:').length, 1);
  });

  test('undecodable requests get no reply and one ERROR line each', async () => {
    const got = collect(a);
    const before = s.logged('decode pack:').length;
    for (const bad of ['{"cmd":"ping","id":7}', '[1]', 'not json', '{"cmd":1}']) a.send(bad);
    a.send('{"cmd":"ping","id":"after"}');
    await got.until((g) => g.length >= 1);
    // The ping's worker may finish first: wait for the four error lines.
    while (s.logged('decode pack:').length < before + 4) await s.next((l) => l.includes('decode pack:'));
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(got.map((g) => JSON.parse(g.text).id), ['after']);
    assert.equal(s.logged('decode pack:').length, before + 4);
    for (const l of s.logged('decode pack:')) assert.ok(l.startsWith('ERROR'), l);
  });

  test('a binary request gets a binary reply', async () => {
    const got = collect(a);
    a.send(Buffer.from('{"cmd":"ping","id":"b"}'), { binary: true });
    await got.until((g) => g.length === 1);
    assert.equal(got[0].binary, true);
    assert.equal(got[0].text, '{"cmd":"ping","id":"b","p":null,"code":0,"desc":""}');
  });

  test('an event reaches every socket, and a handler\'s event comes before its reply', async () => {
    const ga = collect(a);
    const gb = collect(b);
    assert.match(await s.command('event 6 {"state":2}', 'sent '), /^sent \d+$/);
    const ev = '{"type":6,"event":{"state":2}}';
    await ga.until((g) => g.length === 1);
    await gb.until((g) => g.length === 1);
    assert.equal(ga[0].text, ev);
    assert.equal(gb[0].text, ev);

    ga.length = 0;
    gb.length = 0;
    for (let i = 0; i < 20; i++) a.send(JSON.stringify({ cmd: 'select', id: `s${i}`, p: { n: i, t: '<a&b>' } }));
    await ga.until((g) => g.length === 40);
    await gb.until((g) => g.length === 20);
    for (let i = 0; i < 20; i++) {
      // The store's writer escapes < > & in texts.
      const esc = (t) => t.replaceAll('<', '\\u003c').replaceAll('>', '\\u003e').replaceAll('&', '\\u0026');
      const event = esc(JSON.stringify({ type: 0, event: { cmd: 'insert', items: [{ n: i, t: '<a&b>' }] } }));
      const reply = esc(JSON.stringify({ cmd: 'select', id: `s${i}`, p: { n: i, t: '<a&b>' }, code: 0, desc: '' }));
      const ei = ga.findIndex((g) => g.text === event);
      const ri = ga.findIndex((g) => g.text === reply);
      assert.ok(ei >= 0 && ri >= 0, `request ${i}: ${ga.map((g) => g.text).join('\n')}`);
      assert.ok(ei < ri, `request ${i}: event before reply`);
      assert.ok(gb.some((g) => g.text === event), `request ${i} on the other socket`);
    }
  });
});

describe('slow readers, many requests and the message limit', () => {
  test('a client that stops reading: Send returns within the time-out, its socket closes, others go on', async () => {
    const timeout = 500;
    const s = await TestServer.start(['--write-timeout-ms', String(timeout)]);
    try {
      const mark = s.lines.length;
      const stuck = (await open(s.url, await s.login('ivan'))).ws;
      const fine = (await open(s.url, await s.login('olga'))).ws;
      const gf = collect(fine);
      stuck._socket.pause();
      const big = JSON.stringify({ pad: 'x'.repeat(1 << 20) });
      const missed = (l) => l.startsWith('ERROR') && l.includes(' write: write time-out');
      let sent = 0;
      while (!s.lines.slice(mark).some(missed)) {
        assert.ok(sent < 200, 'the stuck socket never filled');
        const ms = Number((await s.command(`event 7 ${big}`, 'sent ', 30000)).split(' ')[1]);
        sent++;
        assert.ok(ms < timeout + 1500, `event ${sent} took ${ms} ms`);
      }
      await gf.until((g) => g.length === sent, 30000);
      // The stuck socket is gone: further events cost nothing and still reach the other.
      const ms = Number((await s.command('event 6 {"state":1}', 'sent ')).split(' ')[1]);
      assert.ok(ms < timeout, `after the close: ${ms} ms`);
      await gf.until((g) => g.length === sent + 1);
      stuck._socket.resume();
      await closed(stuck);
      fine.terminate();
    } finally {
      assert.equal(await s.stop(), 0);
    }
  });

  test('a client that lets 1024 events pile up is closed at once, long before its write time-out, with one line', async () => {
    const s = await TestServer.start(['--write-timeout-ms', '120000']);
    try {
      const mark = s.lines.length;
      const stuck = (await open(s.url, await s.login('ivan'))).ws;
      const fine = (await open(s.url, await s.login('olga'))).ws;
      const gf = collect(fine);
      const port = stuck._socket.localPort;
      const ofStuck = (l) => l.startsWith('ERROR') && l.includes(`:${port} `);
      const full = (l) => ofStuck(l) && l.includes(' write: write time-out: the client has not taken its messages in time (1024 events');
      stuck._socket.pause();
      const ms = (answer) => Number(answer.split(' ')[1]);
      let sent = 0;
      let slowest = 0;
      // Large events fill the connection, then small ones the queue behind it.
      const big = JSON.stringify({ pad: 'x'.repeat(1 << 20) });
      for (; sent < 16; sent++) slowest = Math.max(slowest, ms(await s.command(`event 7 ${big}`, 'sent ')));
      for (; !s.lines.slice(mark).some(full); sent++) {
        assert.ok(sent < 4000, 'the queue never overflowed');
        slowest = Math.max(slowest, ms(await s.command(`event 6 {"state":${sent}}`, 'sent ')));
      }
      assert.ok(slowest < 1000, `an event took ${slowest} ms to send`);
      await gf.until((g) => g.length === sent, 30000);
      stuck._socket.resume();
      await closed(stuck);
      await s.lineAfter(mark, (l) => ofStuck(l) && l.includes(' read: '));
      assert.deepEqual(s.lines.slice(mark).filter((l) => ofStuck(l) && l.includes(' write: ')).length, 1, s.lines.slice(mark).filter(ofStuck).join('\n'));
      fine.terminate();
    } finally {
      assert.equal(await s.stop(), 0);
    }
  });

  test('a client that stops reading while two others update: no update waits for its write time-out, the stalled socket closed', async () => {
    // An update that waited for the stalled socket would take the whole write time-out; one
    // that does not takes milliseconds, or a second or so when a loaded disk slows its sync:
    // half the time-out tells the two apart on any machine.
    const timeout = 5000;
    const bound = timeout / 2;
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-stall-'));
    const settings = path.join(work, 'velmora.settings');
    execFileSync(process.env.SEED_STORE, ['--settings', settings, work]);
    const s = await TestServer.start(['--project', work, '--settings', settings, '--write-timeout-ms', String(timeout)]);
    try {
      // Each operator with a login of its own; `req` sends a packet and times its reply.
      const operator = async (name) => {
        const { ws } = await open(s.url, await s.login(name));
        const got = collect(ws);
        let n = 0;
        return {
          ws,
          got,
          async req(cmd, p) {
            const id = `${name}${++n}`;
            const start = Date.now();
            ws.send(JSON.stringify({ cmd, id, p }));
            await got.until((g) => g.some((m) => JSON.parse(m.text).id === id), 30000);
            return { id, ms: Date.now() - start, reply: JSON.parse(got.find((m) => JSON.parse(m.text).id === id).text) };
          },
        };
      };
      const stalled = await operator('frozen');
      const ops = [await operator('anna'), await operator('boris')];
      // Inserts into root/actions raise no event: the stalled socket has nothing queued yet.
      const big = { refName: 'big', type: 't', pad: 'x'.repeat(2 << 20) };
      const seeded = await ops[0].req('insert', { path: 'root/actions', items: [big, { refName: 'pa', type: 't' }, { refName: 'pb', type: 't' }] });
      assert.equal(seeded.reply.code, 0, seeded.reply.desc);

      const mark = s.lines.length;
      const port = stalled.ws._socket.localPort;
      const closedLine = (l) => l.startsWith('ERROR') && l.includes(`:${port} write: write time-out`);
      // The stalled client asks for more than the connection holds and reads none of it.
      stalled.ws._socket.pause();
      for (let i = 0; i < 8; i++) stalled.ws.send(JSON.stringify({ cmd: 'select', id: `big${i}`, p: { path: 'root/actions', refs: ['big'] } }));

      const refs = ['pa', 'pb'];
      const sent = [[], []];
      for (let round = 0; !s.lines.slice(mark).some(closedLine); round++) {
        assert.ok(round < 5000, 'the stalled socket was never closed');
        const done = await Promise.all(ops.map((o, k) => o.req('update', { path: 'root/actions', refs: [refs[k]], sets: { n: round } })));
        done.forEach((d, k) => {
          assert.equal(d.reply.code, 0, d.reply.desc);
          assert.ok(d.ms < bound, `update ${d.id} answered after ${d.ms} ms`);
          sent[k].push(d.id);
        });
      }
      stalled.ws._socket.resume();
      await closed(stalled.ws);

      // Every operator saw every update's event, each its own before its reply, the
      // events of either in the order they were made, payloads as raised.
      const rounds = sent[0].length;
      for (const [k, o] of ops.entries()) {
        await o.got.until((g) => g.filter((m) => JSON.parse(m.text).type === 2).length === 2 * rounds);
        const msgs = o.got.map((m) => JSON.parse(m.text));
        for (const [j, ref] of refs.entries()) {
          const events = msgs.filter((m) => m.type === 2 && m.event.items[0] === ref);
          assert.deepEqual(events, [...Array(rounds).keys()].map((n) => ({ type: 2, event: { cmd: 'update', path: 'root/actions', items: [ref], sets: { n } } })));
          if (j !== k) continue;
          for (const [n, id] of sent[k].entries()) {
            const ei = msgs.findIndex((m) => m.type === 2 && m.event.items[0] === ref && m.event.sets.n === n);
            const ri = msgs.findIndex((m) => m.id === id);
            assert.ok(ei >= 0 && ei < ri, `${id}: its event before its reply`);
          }
        }
      }
      for (const o of ops) o.ws.terminate();
    } finally {
      assert.equal(await s.stop(), 0);
      fs.rmSync(work, { recursive: true, force: true });
    }
  });

  test('10,000 requests at once keep the thread count bounded', async () => {
    const workers = 4;
    const s = await TestServer.start(['--workers', String(workers)]);
    try {
      const ws = (await open(s.url, await s.login('ivan'))).ws;
      const got = collect(ws);
      // A round trip first: the socket's threads have all started once a reply arrives.
      ws.send('{"cmd":"ping","id":"first"}');
      await got.until((g) => g.length === 1);
      got.length = 0;
      const base = Number((await s.command('threads', 'threads ')).split(' ')[1]);
      let most = 0;
      const sample = setInterval(() => {
        const m = /Threads:\s+(\d+)/.exec(fs.readFileSync(`/proc/${s.child.pid}/status`, 'utf8'));
        if (m) most = Math.max(most, Number(m[1]));
      }, 5);
      for (let i = 0; i < 10000; i++) ws.send(`{"cmd":"ping","id":"${i}"}`);
      await got.until((g) => g.length === 10000, 120000);
      clearInterval(sample);
      const ids = new Set(got.map((g) => JSON.parse(g.text).id));
      assert.equal(ids.size, 10000);
      // A joined worker may still be counted for a moment while the kernel reaps it.
      assert.ok(most <= base + workers + 2, `threads: ${most}, before the flood ${base}`);
      ws.terminate();
    } finally {
      assert.equal(await s.stop(), 0);
    }
  });

  test('a message over the limit closes the socket', async () => {
    const limit = 1024;
    const s = await TestServer.start(['--message-limit', String(limit)]);
    try {
      const mark = s.lines.length;
      const ws = (await open(s.url, await s.login('ivan'))).ws;
      const got = collect(ws);
      const at = (n) => {
        const head = '{"cmd":"ping","id":"x","p":"';
        return head + 'y'.repeat(n - head.length - 2) + '"}';
      };
      ws.send(at(limit));
      await got.until((g) => g.length === 1);
      ws.send(at(limit + 1));
      const code = await closed(ws);
      assert.equal(code, 1009);
      await s.lineAfter(mark, (l) => l.startsWith('ERROR') && l.includes(' read:'));
    } finally {
      assert.equal(await s.stop(), 0);
    }
  });
});

describe('ends', () => {
  test('events racing with closing sockets, and a quit with sockets open', async () => {
    const s = await TestServer.start();
    try {
      for (let round = 0; round < 5; round++) {
        const socks = [];
        for (let i = 0; i < 4; i++) socks.push((await open(s.url, await s.login(`r${i}`))).ws);
        const sent = [];
        for (let i = 0; i < 40; i++) {
          sent.push(s.command(`event 6 {"state":${i}}`, 'sent '));
          if (i % 10 === 5) socks[i / 10 | 0].terminate();
        }
        await Promise.all(sent);
        for (const ws of socks) ws.terminate();
      }
      // Open sockets do not keep the server from closing.
      const left = (await open(s.url, await s.login('last'))).ws;
      left.send('{"cmd":"ping","id":"1"}');
    } finally {
      assert.equal(await s.stop(), 0);
    }
  });
});
