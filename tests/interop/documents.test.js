// The document packets select, insert, update and delete with the `ws` client, against the
// program's own handlers on a seeded project store; a second socket watches the events.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TestServer, open, collect } = require('./ws_server');

// The error texts a client is shown for each refused document command.
const REFUSED = {
  11001: '#11001 bad packet',
  14010: '#14010 type exist',
  17002: '#17002 bad path',
  17003: '#17003 empty items list',
  17004: '#17004 empty refName field',
  17005: '#17005 invalid refName',
  17006: '#17006 invalid fields values',
  17010: '#17010 invalid fields type',
};

// One socket: `req` sends a packet and resolves with its reply; `events` are the event
// packets received so far.
async function client(s) {
  const id = await s.login('ivan');
  const { ws } = await open(s.url, id);
  const got = collect(ws);
  let n = 0;
  const c = {
    ws,
    got,
    events: () => got.map((m) => JSON.parse(m.text)).filter((m) => m.type !== undefined && m.event !== undefined),
    async req(cmd, p, ms) {
      const rid = `r${++n}`;
      ws.send(JSON.stringify({ cmd, id: rid, p }));
      const all = await got.until((g) => g.some((m) => JSON.parse(m.text).id === rid), ms);
      return JSON.parse(all.find((m) => JSON.parse(m.text).id === rid).text);
    },
  };
  return c;
}

// The events a watcher received after `from` (a count of its messages), once `count` came.
async function eventsAfter(watcher, from, count) {
  await watcher.got.until((g) => g.slice(from).filter((m) => JSON.parse(m.text).type !== undefined).length >= count);
  return watcher.got.slice(from).map((m) => JSON.parse(m.text)).filter((m) => m.type !== undefined && m.type !== 6);
}

describe('document packets on a seeded store', () => {
  let s, a, w, work, cfg;
  const cmd = async (line, prefix) => (await s.command(line, prefix)).slice(prefix.length);
  const getDoc = async (folder, key) => {
    const r = await cmd(`get ${folder} ${key}`, 'doc ');
    return r === 'missing' ? null : JSON.parse(r);
  };
  const typeOf = (name) => cmd(`gettype ${name}`, `type ${name} `);

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-docs-'));
    cfg = path.join(work, 'cfg');
    const settings = path.join(work, 'velmora.settings');
    execFileSync(process.env.SEED_STORE, ['--settings', settings, work]);
    s = await TestServer.start(['--project', work, '--settings', settings]);
    a = await client(s);
    w = await client(s);
  });
  after(async () => {
    for (const c of [a, w]) if (c) c.ws.close();
    if (s) assert.equal(await s.stop(), 0);
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('select: top, refs, a missing children folder, bad members', async () => {
    const cases = [
      ['top 2.9', { path: 'root/lib', top: 2.9 }, (r) => r.p.recs.length === 2],
      ['refs []', { path: 'root/lib', refs: [] }, (r) => r.p.recs.length === 5],
      ['refs by name', { path: 'root/lib', refs: ['Folder'] }, (r) => r.p.recs.length === 1 && r.p.recs[0].refName === 'Folder'],
      ['path set as sent', { path: 'root/lib', refs: ['Folder'] }, (r) => r.p.recs[0].path === 'root/lib'],
      ['missing children folder', { path: 'root/lib/opcDbSeries' }, (r) => r.code === 0 && r.p.recs.length === 0],
      ['a ref that is not a text', { path: 'root/lib', refs: ['a', 3] }, (r) => r.code === 17005],
      ['a field that is not a text', { path: 'root/lib', fields: [1] }, (r) => r.code === 17006],
      ['no path', {}, (r) => r.code === 17002],
      ['unknown area', { path: 'root/nosuch' }, (r) => r.code === 17002],
      ['p not an object', 3, (r) => r.code === 11001 && r.p && Object.keys(r.p).length === 0],
      ['root/dbs lists the server documents', { path: 'root/dbs' }, (r) => r.code === 0 && Array.isArray(r.p.recs)],
    ];
    for (const [what, p, ok] of cases) {
      const r = await a.req('select', p);
      assert.ok(ok(r), `${what}: ${JSON.stringify(r)}`);
    }
  });

  test('the checks of insert, update and delete, in their order', async () => {
    const cases = [
      ['insert', 3, 11001],
      ['insert', { items: [] }, 17002],
      ['insert', { path: 'root/lib' }, 17003],
      ['insert', { path: 'root/x', items: [] }, 17002],
      ['insert', { path: 'root/lib', items: [{ type: 'T17004' }] }, 17004],
      ['update', 3, 11001],
      ['update', { refs: [], sets: {} }, 17002],
      ['update', { path: 'root/lib', sets: {} }, 17004],
      ['update', { path: 'root/lib', refs: ['a', 3], sets: {} }, 17005],
      ['update', { path: 'root/lib', refs: [] }, 17006],
      ['update', { path: 'root/x', refs: [], sets: {} }, 17002],
      ['update', { path: 'root/dbs/srv1', refs: ['x'], sets: { a: 1 } }, 17002],
      ['update', { path: 'root/lib', refs: ['opcDbBase', 'opcDbSeries'], sets: { type: 'X' } }, 14010],
      ['update', { path: 'root/lib', refs: ['opcDbBase', 'opcDbSeries'], sets: { refName: 'X' } }, 14010],
      ['delete', 3, 11001],
      ['delete', { refs: [] }, 17002],
      ['delete', { path: 'root/lib' }, 17004],
      ['delete', { path: 'root/lib', refs: ['a', 3] }, 17005],
      ['delete', { path: 'root/lib', refs: ['a'], fields: ['x', 2] }, 17006],
    ];
    for (const [c, p, code] of cases) {
      const r = await a.req(c, p);
      assert.equal(r.code, code, `${c} ${JSON.stringify(p)}: ${JSON.stringify(r)}`);
      assert.equal(r.desc, REFUSED[code], `${c} ${JSON.stringify(p)}`);
    }
    assert.equal(await typeOf('T17004'), 'error 14014', 'no key without a document');
    assert.ok(!fs.existsSync(path.join(cfg, '.dir_lib', '.keys', 'T17004')));
  });

  test('while the server is starting or running every change answers 16000 and changes nothing', async () => {
    for (const state of [1, 2]) {
      await s.command(`state ${state}`, 'state ');
      const cases = [
        ['insert', { path: 'root/lib', items: [{ type: 'Run16000', displayName: 'r' }] }],
        ['update', { path: 'root/', refs: ['opc'], sets: { props: { cpu: 3 } } }],
        ['delete', { path: 'root/lib', refs: ['Folder'] }],
      ];
      for (const [c, p] of cases) {
        const r = await a.req(c, p);
        assert.equal(r.code, 16000, `${c} in state ${state}`);
        assert.equal(r.p, null);
      }
      await s.command('state 0', 'state ');
    }
    assert.equal(await typeOf('Run16000'), 'error 14014');
    assert.equal((await getDoc('/', 'opc')).props.cpu, 1);
    assert.ok(fs.existsSync(path.join(cfg, '.dir_lib', 'Folder')));
    assert.match(await typeOf('Folder'), /^\/\.dir_lib Folder$/);
  });

  test('an insert into root/opc succeeds and stores nothing', async () => {
    const r = await a.req('insert', { path: 'root/opc', items: [{ refName: 'opcX', type: 'opcDbServer', displayName: 'x' }] });
    assert.equal(r.code, 0);
    assert.deepEqual(r.p, {});
    assert.equal(await getDoc('/.dir_opc', 'opcX'), null);
  });

  test('a library insert without refName takes its type as name and adds the key; its repeat gives 14010', async () => {
    const from = w.got.length;
    const item = { type: 'Pump', displayName: 'Pump', hasChilds: true, contentTypes: [] };
    const r = await a.req('insert', { path: 'root/lib', items: [item] });
    assert.equal(r.code, 0, r.desc);
    const ev = await eventsAfter(w, from, 2);
    assert.deepEqual(ev.map((e) => e.type), [3, 0]);
    assert.deepEqual(ev[0].event, { cmd: 'insert', item: { path: '/lib', refName: 'Pump', type: 'Pump', entry: [] } });
    assert.equal(ev[1].event.items[0].refName, 'Pump');
    assert.equal(ev[1].event.items[0].path, 'root/lib');
    assert.equal(JSON.parse(fs.readFileSync(path.join(cfg, '.dir_lib', 'Pump'))).refName, 'Pump');
    assert.equal(await typeOf('Pump'), 'root/.dir_lib Pump');

    const again = await a.req('insert', { path: 'root/lib', items: [item] });
    assert.equal(again.code, 14010);
    assert.equal(again.desc, '#14010 type exist');
  });

  test('children land in /.dir_lib/.dir_(refName), each with its own event', async () => {
    const from = w.got.length;
    const item = {
      refName: 'Tank', type: 'TankType', displayName: 'Tank', hasChilds: true, contentTypes: ['*'],
      childs: {
        a: { type: 'Valve', displayName: 'Valve', hasChilds: true, contentTypes: [], childs: { x: { type: 'Seal', displayName: 'Seal' } } },
        b: { type: 'Gauge', displayName: 'Gauge' },
      },
    };
    const r = await a.req('insert', { path: 'root/lib', items: [item] });
    assert.equal(r.code, 0, r.desc);
    const ev = await eventsAfter(w, from, 8);
    const inserted = ev.filter((e) => e.type === 0).map((e) => [e.event.items[0].refName, e.event.items[0].path]);
    assert.deepEqual(inserted.sort(), [['Gauge', 'root/lib/Tank'], ['Seal', 'root/lib/Tank/Valve'], ['Tank', 'root/lib'], ['Valve', 'root/lib/Tank']]);
    for (const f of ['.dir_Tank/Valve', '.dir_Tank/Gauge', '.dir_Tank/.dir_Valve/Seal'])
      assert.ok(fs.existsSync(path.join(cfg, '.dir_lib', f)), f);
    assert.ok(!('childs' in JSON.parse(fs.readFileSync(path.join(cfg, '.dir_lib', 'Tank')))));
    assert.equal(await typeOf('Seal'), 'root/.dir_lib/.dir_Tank/.dir_Valve Seal');
  });

  test('a select of a children folder lists the children with the path as sent', async () => {
    const r = await a.req('select', { path: 'root/lib/Tank', fields: ['refName'] });
    assert.deepEqual(r.p.recs.map((d) => d.refName).sort(), ['Gauge', 'Valve']);
    assert.ok(r.p.recs.every((d) => d.path === 'root/lib/Tank'));
  });

  test('a document that cannot be stored withdraws its new key with event 4', async () => {
    // A file of the name already there: the key is new, the document cannot be written.
    assert.equal(await cmd('put /.dir_lib {"refName":"Clash","type":"Folder"}', 'put '), 'ok');
    const from = w.got.length;
    const r = await a.req('insert', { path: 'root/lib', items: [{ refName: 'Clash', type: 'ClashType', displayName: 'c' }] });
    assert.equal(r.code, 12000, JSON.stringify(r));
    const ev = await eventsAfter(w, from, 2);
    assert.deepEqual(ev.map((e) => [e.type, e.event.item]), [[3, ev[0].event.item], [4, 'ClashType']]);
    assert.equal(await typeOf('ClashType'), 'error 14014');
    assert.ok(!fs.existsSync(path.join(cfg, '.dir_lib', '.keys', 'ClashType')));
  });

  test('items before a failing one stay, with their events', async () => {
    const from = w.got.length;
    const r = await a.req('insert', {
      path: 'root/lib',
      items: [{ type: 'First', displayName: 'f' }, { type: 'Second' }, { type: 'Third', displayName: 't' }],
    });
    assert.equal(r.code, 17004);
    const ev = await eventsAfter(w, from, 2);
    assert.deepEqual(ev.map((e) => e.type), [3, 0]);
    assert.match(await typeOf('First'), /^root\/\.dir_lib First$/);
    assert.equal(await typeOf('Third'), 'error 14014');
  });

  test('an insert into root/dbs drops props.status', async () => {
    const from = w.got.length;
    const r = await a.req('insert', {
      path: 'root/dbs',
      items: [{ refName: 'srv1', type: 'OremundDbServer', displayName: 'S1', props: { ip: '127.0.0.1', status: 'up' } }],
    });
    assert.equal(r.code, 0, r.desc);
    const stored = await getDoc('/.dir_dbs', 'srv1');
    assert.deepEqual(stored.props, { ip: '127.0.0.1' });
    const ev = await eventsAfter(w, from, 1);
    assert.equal(ev[0].type, 0);
    assert.ok(!('status' in ev[0].event.items[0].props));
  });

  test('a select below root/dbs browses the server through the browse area', async () => {
    // A port that nobody listens on: the browse answers with the connection's error.
    const srv = require('node:net').createServer();
    await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
    const port = srv.address().port;
    await new Promise((resolve) => srv.close(resolve));
    const ins = await a.req('insert', {
      path: 'root/dbs',
      items: [{ refName: 'down', type: 'OremundDbServer', displayName: 'D', props: { ip: '127.0.0.1', port, login: 'u', pass: 'p' } }],
    });
    assert.equal(ins.code, 0, ins.desc);
    const cases = [
      ['a server that cannot be reached', 'root/dbs/down', (r) => r.code === 12010 && !('recs' in r.p)],
      ['no such document', 'root/dbs/nosuch', (r) => r.code === 0 && r.p && !('recs' in r.p)],
    ];
    for (const [what, p, ok] of cases) {
      const r = await a.req('select', { path: p });
      assert.ok(ok(r), `${what}: ${JSON.stringify(r)}`);
    }
    const listed = await a.req('select', { path: 'root/dbs', fields: ['refName'] });
    assert.deepEqual(listed.p.recs.map((d) => d.refName).sort(), ['down', 'srv1']);
  });

  test('a missing children folder answers an empty list; a damaged document is named beside the readable ones', async () => {
    const cases = [
      ['missing folder', 'root/opc/none', null],
      ['damaged sealed document', 'root/opc/damaged', 'not sealed at all'],
      ['empty document', 'root/opc/blank', ''],
    ];
    for (const [what, client, content] of cases) {
      const folder = '/.dir_opc/.dir_' + client.split('/').pop();
      if (content !== null) {
        const dir = path.join(cfg, folder);
        fs.mkdirSync(dir, { recursive: true });
        fs.writeFileSync(path.join(dir, 'x'), content);
        assert.equal(await cmd(`put ${folder} {"refName":"y","type":"opcDbBase"}`, 'put '), 'ok', what);
      }
      const mark = s.lines.length;
      const r = await a.req('select', { path: client });
      if (content === null) {
        assert.equal(r.code, 0, `${what}: ${JSON.stringify(r)}`);
        assert.deepEqual(r.p.recs, [], what);
      } else {
        assert.equal(r.code, 12010, `${what}: ${JSON.stringify(r)}`);
        assert.ok(r.desc.includes(`document ${path.join(cfg, folder, 'x')} is damaged`), `${what}: ${r.desc}`);
        assert.deepEqual(r.p.recs.map((d) => d.refName), ['y'], what);
        // Asked for by its key, it is named too.
        const one = await a.req('select', { path: client, refs: ['x'] });
        assert.equal(one.code, 12010, `${what}: ${JSON.stringify(one)}`);
        assert.ok(one.desc.includes(path.join(cfg, folder, 'x')), `${what}: ${one.desc}`);
      }
      const logged = (l) => l.startsWith('ERROR') && l.includes(`select ${client}: `);
      if (content === null) assert.equal(s.lines.slice(mark).filter(logged).length, 0, what);
      else await s.lineAfter(mark, logged);
    }
  });

  test('a condition that does not parse answers its error on every folder, children folders included', async () => {
    const root = await a.req('select', { path: 'root', where: '((' });
    assert.equal(root.code, 12010, JSON.stringify(root));
    assert.ok(root.desc.length > 0);
    for (const p of ['root/lib', 'root/dbs', 'root/opc', 'root/opc/none', 'root/lib/Tank']) {
      const r = await a.req('select', { path: p, where: '((' });
      assert.equal(r.code, 12010, `${p}: ${JSON.stringify(r)}`);
      assert.equal(r.desc, root.desc, p);
      assert.ok(!('recs' in r.p), p);
    }
    // A condition that parses and meets nothing is still an empty list.
    const none = await a.req('select', { path: 'root/lib', where: 'Cx == 1' });
    assert.equal(none.code, 0, JSON.stringify(none));
    assert.deepEqual(none.p.recs, []);
  });

  test('a huge regular-expression alternation is refused at once with its code', async () => {
    const alternation = (bytes) => {
      let p = '';
      for (let i = 0; p.length < bytes; i++) p += (p ? '|' : '') + `.*n${i}`;
      return p;
    };
    for (const [what, where] of [
      ['100 KB', `Cb =~ /${alternation(100000)}/`],
      ['1 MB', `Cb =~ "${alternation(1000000)}"`],
    ]) {
      for (const p of ['root/lib', 'root/opc/none']) {
        const start = Date.now();
        const r = await a.req('select', { path: p, where });
        const took = Date.now() - start;
        assert.equal(r.code, 12010, `${what} ${p}: ${JSON.stringify(r).slice(0, 300)}`);
        assert.equal(r.desc, '#30001 regular expression too large', `${what} ${p}`);
        assert.ok(took < 3000, `${what} ${p}: answered after ${took} ms`);
      }
    }
  });

  test('a select stops using the processor once its socket has closed', async () => {
    // Documents whose field makes each match cost a good part of a second: a pattern well
    // within the bounds whose automaton does not fit, so RE2 walks its whole program for
    // every byte.
    let text = '';
    let seed = 7;
    for (let i = 0; i < 40000; i++) {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      text += seed & 0x10000 ? 'a' : 'b';
    }
    for (let i = 0; i < 60; i++)
      assert.equal(await cmd(`put /.dir_actions/.dir_slow {"refName":"s${i}","Cx":"${text}"}`, 'put '), 'ok');
    const cpu = () => {
      const f = fs.readFileSync(`/proc/${s.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
      return (Number(f[11]) + Number(f[12])) / 100; // utime + stime, in clock ticks of 1/100 s
    };
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const c = await client(s);
    const before = cpu();
    c.ws.send(JSON.stringify({ cmd: 'select', id: 'slow', p: { path: 'root/actions/slow', where: 'Cx =~ "(?:[ab]*a[ab]{900}c)|(?:[ab]*b[ab]{900}d)"' } }));
    await sleep(1500);
    const running = cpu();
    assert.ok(running - before > 0.5, `the select is not running: ${running - before} s of processor time`);
    c.ws.close();
    await sleep(1000);
    const closed = cpu();
    await sleep(2500);
    const later = cpu();
    assert.ok(later - closed < 0.5, `after the close the program used ${later - closed} s of processor time in 2.5 s`);
    assert.equal(c.got.filter((m) => JSON.parse(m.text).id === 'slow').length, 0);
    // The socket that stays is served as before.
    assert.equal((await a.req('ping', {})).code, 0);
  });

  test('a select that runs past its time limit is refused with its code', async () => {
    // The documents of the test before: about half a second of matching each, 60 of them.
    const start = Date.now();
    const r = await a.req('select', { path: 'root/actions/slow', where: 'Cx =~ "(?:[ab]*a[ab]{900}c)|(?:[ab]*b[ab]{900}d)"' }, 30000);
    const took = Date.now() - start;
    assert.equal(r.code, 12010, JSON.stringify(r));
    assert.equal(r.desc, '#30002 select time limit exceeded');
    assert.ok(took >= 9000 && took < 15000, `answered after ${took} ms`);
  });

  test('a select below root/dbs lists a live server\'s bases and series', async () => {
    const sim = spawn('python3', [path.join(__dirname, '..', '..', 'tools', 'tsdb_sim.py'), '--user', 'u:p'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    try {
      const port = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no port line from the simulator')), 10000);
        sim.stdout.on('data', (d) => {
          const m = /port (\d+)/.exec(d.toString());
          if (m) {
            clearTimeout(timer);
            resolve(Number(m[1]));
          }
        });
      });
      const ins = await a.req('insert', {
        path: 'root/dbs',
        items: [{ refName: 'live', type: 'OremundDbServer', displayName: 'L', props: { ip: '127.0.0.1', port, login: 'u', pass: 'p' } }],
      });
      assert.equal(ins.code, 0, ins.desc);
      const bases = await a.req('select', { path: 'root/dbs/live' });
      assert.equal(bases.code, 0, bases.desc);
      assert.deepEqual(bases.p.recs.map((d) => [d.refName, d.type]), [['alpha', 'OremundTsBase'], ['beta', 'OremundTsBase']]);
      const series = await a.req('select', { path: 'root/dbs/live/alpha' });
      assert.deepEqual(series.p.recs.map((d) => d.refName), ['temp', 'state']);
      const one = await a.req('select', { path: 'root/dbs/live/alpha/temp' });
      assert.equal(one.p.recs.refName, 'temp');
      const deeper = await a.req('select', { path: 'root/dbs/live/alpha/temp/x' });
      assert.equal(deeper.code, 17002);
    } finally {
      sim.kill('SIGKILL');
    }
    assert.equal((await a.req('delete', { path: 'root/dbs', refs: ['live', 'down'] })).code, 0);
  });

  test('update in root/opc normalises "port"', async () => {
    for (const k of ['o1', 'o2'])
      assert.equal(await cmd(`put /.dir_opc {"refName":"${k}","type":"opcDbServer","props":{"port":"7000"}}`, 'put '), 'ok');
    const cases = [
      [{ port: '4840' }, 0, 4840],
      [{ port: 4841.7 }, 0, 4841],
      [{ port: 'x' }, 17010, 4841],
      [{ port: '48 40' }, 17010, 4841],
      [{ port: null }, 17010, 4841],
      [{ port: true }, 17010, 4841],
    ];
    for (const [props, code, port] of cases) {
      const r = await a.req('update', { path: 'root/opc', refs: [], sets: { props } });
      assert.equal(r.code, code, JSON.stringify(props));
      if (code) assert.equal(r.desc, REFUSED[code], JSON.stringify(props));
      for (const k of ['o1', 'o2']) assert.strictEqual((await getDoc('/.dir_opc', k)).props.port, port, JSON.stringify(props));
    }
    const noProps = await a.req('update', { path: 'root/opc', refs: [], sets: { displayName: 'x' } });
    assert.equal(noProps.code, 17006);
    assert.equal(noProps.desc, REFUSED[17006]);
  });

  test('update of the root document "opc": cpu through the affinity layer, non-strict, event 2', async () => {
    const from = w.got.length;
    const r = await a.req('update', { path: 'root/', refs: ['opc'], sets: { props: { cpu: -3, extra: 'new' } } });
    assert.equal(r.code, 0, r.desc);
    const doc = await getDoc('/', 'opc');
    assert.equal(doc.props.cpu, 1);
    assert.equal(doc.props.extra, 'new', 'fields the document lacks are added');
    assert.equal(doc.props.address, '127.0.0.1:4840');
    assert.equal(await cmd('cpu', 'cpu '), '1 1');
    const ev = await eventsAfter(w, from, 1);
    assert.deepEqual(ev[0], { type: 2, event: { cmd: 'update', path: 'root/', items: ['opc'], sets: { props: { cpu: 1, extra: 'new' } } } });

    for (const [value, stored, limit] of [[2.7, 2, '2 2'], [0, 0, '2 2']]) {
      const u = await a.req('update', { path: 'root/', refs: ['opc'], sets: { props: { cpu: value } } });
      assert.equal(u.code, 0, u.desc);
      assert.equal((await getDoc('/', 'opc')).props.cpu, stored);
      assert.equal(await cmd('cpu', 'cpu '), limit, `cpu ${value}`);
    }

    const cases = [
      [{ cpu: '4' }, 17010],
      [{ address: 5 }, 17010],
      [{ path: [] }, 17010],
    ];
    for (const [props, code] of cases) {
      const bad = await a.req('update', { path: 'root/', refs: ['opc'], sets: { props } });
      assert.equal(bad.code, code, JSON.stringify(props));
    }
    assert.equal((await a.req('update', { path: 'root/', refs: ['opc'], sets: { x: 1 } })).code, 17006);
    assert.equal((await getDoc('/', 'opc')).props.cpu, 0);
  });

  test('a type change moves the library key; a type that has a key refuses with 14010', async () => {
    const r = await a.req('update', { path: 'root/lib', refs: ['Pump'], sets: { type: 'PumpV2' } });
    assert.equal(r.code, 0, r.desc);
    assert.equal(await typeOf('PumpV2'), 'root/.dir_lib Pump');
    assert.equal(await typeOf('Pump'), 'error 14014');
    assert.equal(JSON.parse(fs.readFileSync(path.join(cfg, '.dir_lib', 'Pump'))).type, 'PumpV2');
    assert.ok(!fs.existsSync(path.join(cfg, '.dir_lib', '.keys', 'Pump')));

    const taken = await a.req('update', { path: 'root/lib', refs: ['Pump'], sets: { type: 'Folder' } });
    assert.equal(taken.code, 14010);
    assert.equal(JSON.parse(fs.readFileSync(path.join(cfg, '.dir_lib', 'Pump'))).type, 'PumpV2');
    assert.match(await typeOf('Folder'), /^\/\.dir_lib Folder$/);
  });

  test('a type change whose document update fails leaves the key under the old type', async () => {
    const r = await a.req('update', { path: 'root/lib', refs: ['Pump'], sets: { type: 'PumpV3' }, where: '((' });
    assert.equal(r.code, 12000, JSON.stringify(r));
    assert.equal(await typeOf('PumpV2'), 'root/.dir_lib Pump');
    assert.equal(await typeOf('PumpV3'), 'error 14014');
    assert.ok(fs.existsSync(path.join(cfg, '.dir_lib', '.keys', 'PumpV2')));
    assert.ok(!fs.existsSync(path.join(cfg, '.dir_lib', '.keys', 'PumpV3')));
  });

  test('a changed refName of a key reaches the in-memory library at once', async () => {
    assert.equal((await a.req('insert', { path: 'root/lib', items: [{ type: 'Motor', displayName: 'M' }] })).code, 0);
    const r = await a.req('update', { path: 'root/lib', refs: ['Motor'], sets: { refName: 'Motor2' } });
    assert.equal(r.code, 0, r.desc);
    assert.equal(await typeOf('Motor'), 'root/.dir_lib Motor2');

    // The key of a document whose name is not its type, and a folder that has no key.
    assert.equal((await a.req('insert', { path: 'root/lib', items: [{ refName: 'Blower', type: 'BlowerType', displayName: 'B' }] })).code, 0);
    const cases = [
      ['Blower', 'Blower2', 'BlowerType', 'root/.dir_lib Blower2'],
      ['Clash', 'Clash2', 'Folder', '/.dir_lib Folder'],
    ];
    for (const [ref, to, type, found] of cases) {
      const u = await a.req('update', { path: 'root/lib', refs: [ref], sets: { refName: to } });
      assert.equal(u.code, 0, `${ref}: ${u.desc}`);
      assert.equal(await typeOf(type), found, ref);
      assert.ok(fs.existsSync(path.join(cfg, '.dir_lib', to)), to);
    }
  });

  test('delete with "fields" counts each field of each document and raises one event per ref', async () => {
    for (const k of ['act1', 'act2'])
      assert.equal(await cmd(`put /.dir_actions {"refName":"${k}","type":"t","props":{"a":1,"b":2,"c":3}}`, 'put '), 'ok');
    const from = w.got.length;
    const r = await a.req('delete', { path: 'root/actions', refs: ['act1', 'act2'], fields: ['a', 'b'] });
    assert.equal(r.code, 0, r.desc);
    assert.deepEqual(r.p, { count: 4 });
    for (const k of ['act1', 'act2']) assert.deepEqual((await getDoc('/.dir_actions', k)).props, { c: 3 });
    const ev = await eventsAfter(w, from, 2);
    assert.deepEqual(ev.map((e) => [e.type, e.event.path, e.event.items]), [
      [1, 'root/actions/act1/.props', ['a', 'b']],
      [1, 'root/actions/act2/.props', ['a', 'b']],
    ]);
  });

  test('a deep library delete withdraws every key below, on disk and in memory', async () => {
    const from = w.got.length;
    const r = await a.req('delete', { path: 'root/lib', refs: ['Tank'] });
    assert.equal(r.code, 0, r.desc);
    assert.deepEqual(r.p, { count: 1 });
    for (const t of ['TankType', 'Valve', 'Seal', 'Gauge']) {
      assert.equal(await typeOf(t), 'error 14014', t);
      assert.ok(!fs.existsSync(path.join(cfg, '.dir_lib', '.keys', t)), t);
    }
    assert.ok(!fs.existsSync(path.join(cfg, '.dir_lib', '.dir_Tank')));
    assert.ok(!fs.existsSync(path.join(cfg, '.dir_lib', 'Tank')));
    const ev = await eventsAfter(w, from, 1);
    assert.deepEqual(ev[0], { type: 1, event: { cmd: 'delete', path: 'root/lib', items: ['Tank'] } });
  });

  test('deleting a folder document leaves the library\'s Folder type alone', async () => {
    const r = await a.req('delete', { path: 'root/lib', refs: ['Clash2'] });
    assert.equal(r.code, 0, r.desc);
    assert.match(await typeOf('Folder'), /^\/\.dir_lib Folder$/);
  });

  test('a delete with "refs" [] removes nothing', async () => {
    for (const [p, reply] of [['root/actions', { count: 0 }], ['root/dbs', { recs: 0 }]]) {
      const r = await a.req('delete', { path: p, refs: [] });
      assert.equal(r.code, 0, r.desc);
      assert.deepEqual(r.p, reply, p);
    }
    assert.ok(await getDoc('/.dir_actions', 'act1'));
    assert.ok(await getDoc('/.dir_dbs', 'srv1'));
  });

  test('delete in root/dbs answers with "recs"; deeper paths take the general way', async () => {
    const r = await a.req('delete', { path: 'root/dbs', refs: ['srv1'] });
    assert.equal(r.code, 0, r.desc);
    assert.deepEqual(r.p, { recs: 1 });
    assert.equal(await getDoc('/.dir_dbs', 'srv1'), null);
  });

  test('two clients inserting one refName at once: exactly one succeeds', async () => {
    const b = await client(s);
    try {
      for (let i = 0; i < 5; i++) {
        const item = { path: 'root/lib', items: [{ type: `Race${i}`, displayName: 'r' }] };
        const replies = await Promise.all([a.req('insert', item), b.req('insert', item)]);
        assert.deepEqual(replies.map((x) => x.code).sort(), [0, 14010], JSON.stringify(replies));
      }
      for (let i = 0; i < 5; i++) {
        const item = { path: 'root/actions', items: [{ refName: `same${i}`, type: 't' }] };
        const replies = await Promise.all([a.req('insert', item), b.req('insert', item)]);
        assert.deepEqual(replies.map((x) => x.code).sort(), [0, 12000], JSON.stringify(replies));
      }
    } finally {
      b.ws.close();
    }
  });
});
