// Several operators at once, each with a login and a socket of their own, against the
// program's handlers on a seeded project store: renames and removals beside listings, a
// kill -9 in the middle of their edits, and a disk that fills up or turns read-only.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TestServer, open, collect } = require('./ws_server');

// One operator: `req` sends a packet and resolves with its reply.
async function operator(s, name) {
  const id = await s.login(name);
  const { ws } = await open(s.url, id);
  const got = collect(ws);
  const waiting = new Map();
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    const w = m.id !== undefined && waiting.get(m.id);
    if (w) {
      waiting.delete(m.id);
      w(m);
    }
  });
  // A socket that closes (the program killed) fails the replies still awaited.
  ws.on('close', () => {
    for (const w of waiting.values()) w(null);
    waiting.clear();
  });
  let n = 0;
  return {
    ws,
    got,
    req(cmd, p) {
      const rid = `${name}-${++n}`;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`${name}: no reply to ${cmd}`)), 20000);
        waiting.set(rid, (m) => {
          clearTimeout(timer);
          if (m) resolve(m);
          else reject(new Error(`${name}: closed before the reply to ${cmd}`));
        });
        ws.send(JSON.stringify({ cmd, id: rid, p }));
      });
    },
  };
}

// A seeded installation in a folder of its own under `base`.
function seeded(base) {
  const work = fs.mkdtempSync(path.join(base, 'velmora-ops-'));
  const settings = path.join(work, 'velmora.settings');
  execFileSync(process.env.SEED_STORE, ['--settings', settings, work]);
  return { work, settings, cfg: path.join(work, 'cfg') };
}

const start = (inst) => TestServer.start(['--project', inst.work, '--settings', inst.settings]);

// The store's write temporaries below `dir`: names with a backslash.
function temporaries(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    if (e.name.includes('\\')) out.push(path.join(dir, e.name));
    else if (e.isDirectory()) out.push(...temporaries(path.join(dir, e.name)));
  }
  return out;
}

describe('several operators at once', () => {
  let inst, s;
  before(async () => {
    inst = seeded(os.tmpdir());
    s = await start(inst);
  });
  after(async () => {
    if (s) assert.equal(await s.stop(), 0);
    fs.rmSync(inst.work, { recursive: true, force: true });
  });

  test('a document renamed back and forth is in every listing once and under its own key', async () => {
    const renamer = await operator(s, 'renamer');
    const lister = await operator(s, 'lister');
    const filter = await operator(s, 'filter');
    const keyed = await operator(s, 'keyed');
    const names = ['q1a', 'q1b'];
    const put = await renamer.req('insert', { path: 'root/store', items: [{ key: 'q1a', v: 0 }, { key: 'stay', v: 0 }] });
    assert.equal(put.code, 0, put.desc);

    let done = false;
    const faults = [];
    let listings = 0;
    const list = async (c, where) => {
      while (!done) {
        const r = await c.req('select', where ? { path: 'root/store', where } : { path: 'root/store' });
        listings++;
        if (r.code !== 0) faults.push(`listing: ${r.code} ${r.desc}`);
        const held = (r.p.recs || []).filter((d) => names.includes(d.key));
        if (held.length !== 1) faults.push(`listing held the document ${held.length} times`);
      }
    };
    const byKey = async () => {
      for (let i = 0; !done; i++) {
        const asked = names[i % 2];
        const r = await keyed.req('select', { path: 'root/store', refs: [asked] });
        if (r.code === 0) {
          if (r.p.recs.length !== 1 || r.p.recs[0].key !== asked) faults.push(`by key ${asked}: ${JSON.stringify(r.p.recs)}`);
        } else if (!/no such file/.test(r.desc)) faults.push(`by key ${asked}: ${r.code} ${r.desc}`);
      }
    };
    const readers = [list(lister), list(filter, '$v >= 0'), byKey()];
    const renames = 220;
    try {
      for (let v = 1; v <= renames; v++) {
        const r = await renamer.req('update', { path: 'root/store', refs: [names[(v - 1) % 2]], sets: { key: names[v % 2], v } });
        assert.equal(r.code, 0, `rename ${v}: ${r.desc}`);
      }
    } finally {
      done = true;
      await Promise.all(readers);
    }
    assert.deepEqual(faults.slice(0, 5), [], `${faults.length} faults in ${listings} listings`);
    assert.ok(listings > renames / 4, `only ${listings} listings`);
    for (const c of [renamer, lister, filter, keyed]) c.ws.close();
  });

  test('inserts and deletes of four operators leave every listing complete, with and without a condition', async () => {
    const editors = await Promise.all([0, 1, 2, 3].map((i) => operator(s, `editor${i}`)));
    const listers = await Promise.all([0, 1].map((i) => operator(s, `watcher${i}`)));
    const before = await listers[0].req('select', { path: 'root/lib' });
    assert.equal(before.code, 0, before.desc);
    const builtIn = before.p.recs.map((d) => d.refName).sort();
    assert.ok(builtIn.length >= 5, JSON.stringify(builtIn));

    let done = false;
    const faults = [];
    let listings = 0;
    const edit = async (c, i) => {
      for (let n = 0; n < 25; n++) {
        const key = `e${i}`;
        for (const [area, item] of [
          ['root/store', { key, n }],
          ['root/lib', { refName: `Lib${i}`, type: 'Folder', displayName: `lib ${i}` }],
        ]) {
          const r = await c.req('insert', { path: area, items: [item] });
          if (r.code !== 0) faults.push(`insert ${area}: ${r.code} ${r.desc}`);
          const d = await c.req('delete', { path: area, refs: [area === 'root/store' ? key : `Lib${i}`] });
          if (d.code !== 0) faults.push(`delete ${area}: ${d.code} ${d.desc}`);
        }
      }
    };
    // A condition names fields that every document of its folder has: one it lacks makes
    // that document no match.
    const conditions = { 'root/store': '$key == "stay" OR $key != "stay"', 'root/lib': '$type == "Folder"' };
    const watch = async (c, filtered) => {
      while (!done) {
        for (const area of ['root/store', 'root/lib']) {
          const where = filtered && conditions[area];
          const r = await c.req('select', where ? { path: area, where } : { path: area });
          listings++;
          if (r.code !== 0) {
            faults.push(`${area}: ${r.code} ${r.desc}`);
            continue;
          }
          const have = new Set(r.p.recs.map((d) => (area === 'root/lib' ? d.refName : d.key)));
          const want = area === 'root/lib' ? (where ? ['Folder'] : builtIn) : ['stay'];
          for (const k of want) if (!have.has(k)) faults.push(`${area}${where ? ' where' : ''}: ${k} missing`);
        }
      }
    };
    const watchers = [watch(listers[0], false), watch(listers[1], true)];
    try {
      await Promise.all(editors.map(edit));
    } finally {
      done = true;
      await Promise.all(watchers);
    }
    assert.deepEqual(faults.slice(0, 5), [], `${faults.length} faults in ${listings} listings`);
    for (const c of [...editors, ...listers]) c.ws.close();
  });
});

// Four operators insert, update, rename and delete documents of their own while the
// program is killed; after the restart each one's document is where its last acknowledged
// change (or the change under way) put it, named by its key, and takes every change again.
test('kill -9 during the edits of four operators, then a restart', async () => {
  const inst = seeded(os.tmpdir());
  let s = await start(inst);
  try {
    for (let round = 0; round < 3; round++) {
      const ops = await Promise.all([0, 1, 2, 3].map((i) => operator(s, `op${i}`)));
      // Per operator: the state acknowledged last, and the one a change under way makes.
      const state = ops.map((_, i) => ({ acked: round === 0 ? null : { key: `k${i}a`, v: 0 }, pending: null }));
      if (round === 0) {
        for (let i = 0; i < 4; i++) {
          const r = await ops[i].req('insert', { path: 'root/store', items: [{ key: `k${i}a`, v: 0 }] });
          assert.equal(r.code, 0, r.desc);
          state[i].acked = { key: `k${i}a`, v: 0 };
        }
      }
      let killed = false;
      const work = async (c, i) => {
        for (let n = 1; !killed; n++) {
          const cur = state[i].acked;
          let r;
          if (n % 7 === 0) {
            state[i].pending = 'absent';
            r = await c.req('delete', { path: 'root/store', refs: [cur.key] }).catch(() => null);
            if (!r || killed) return;
            assert.equal(r.code, 0, r.desc);
            state[i].acked = 'absent';
            state[i].pending = { key: cur.key, v: cur.v };
            r = await c.req('insert', { path: 'root/store', items: [{ key: cur.key, v: cur.v }] }).catch(() => null);
            if (!r || killed) return;
            assert.equal(r.code, 0, r.desc);
            state[i].acked = state[i].pending;
            continue;
          }
          const next = { key: n % 2 ? cur.key : cur.key.endsWith('a') ? `k${i}b` : `k${i}a`, v: cur.v + 1 };
          state[i].pending = next;
          r = await c.req('update', { path: 'root/store', refs: [cur.key], sets: next }).catch(() => null);
          if (!r || killed) return;
          assert.equal(r.code, 0, r.desc);
          state[i].acked = next;
        }
      };
      const running = ops.map(work);
      await new Promise((r) => setTimeout(r, 150 + Math.floor(Math.random() * 300)));
      killed = true;
      s.child.kill('SIGKILL');
      await s.exited;
      await Promise.allSettled(running);
      await s.stop();

      s = await start(inst);
      assert.deepEqual(temporaries(inst.cfg), [], 'no temporary is left after the restart');
      const c = await operator(s, 'checker');
      const listed = await c.req('select', { path: 'root/store' });
      assert.equal(listed.code, 0, listed.desc);
      for (let i = 0; i < 4; i++) {
        const mine = listed.p.recs.filter((d) => d.key.startsWith(`k${i}`));
        const { acked, pending } = state[i];
        const allowed = [acked, pending].filter(Boolean).map((x) => JSON.stringify(x));
        assert.ok(mine.length <= 1, `operator ${i}: ${JSON.stringify(mine)}`);
        const got = JSON.stringify(mine.length ? { key: mine[0].key, v: mine[0].v } : 'absent');
        assert.ok(allowed.includes(got), `operator ${i}: found ${got}, acknowledged ${JSON.stringify(acked)}, under way ${JSON.stringify(pending)}`);
        if (!mine.length) {
          const r = await c.req('insert', { path: 'root/store', items: [{ key: `k${i}a`, v: 0 }] });
          assert.equal(r.code, 0, r.desc);
          continue;
        }
        // Named by its key: selectable, updatable, renamable and deletable by it.
        const key = mine[0].key;
        const one = await c.req('select', { path: 'root/store', refs: [key] });
        assert.equal(one.code, 0, `${key}: ${one.desc}`);
        const up = await c.req('update', { path: 'root/store', refs: [key], sets: { v: 1000 } });
        assert.equal(up.code, 0, `${key}: ${up.desc}`);
        const moved = await c.req('update', { path: 'root/store', refs: [key], sets: { key: `k${i}x` } });
        assert.equal(moved.code, 0, `${key}: ${moved.desc}`);
        const del = await c.req('delete', { path: 'root/store', refs: [`k${i}x`] });
        assert.equal(del.code, 0, del.desc);
        assert.equal(del.p.count, 1);
        const again = await c.req('insert', { path: 'root/store', items: [{ key: `k${i}a`, v: 0 }] });
        assert.equal(again.code, 0, again.desc);
      }
      c.ws.close();
    }
  } finally {
    assert.equal(await s.stop(), 0);
    fs.rmSync(inst.work, { recursive: true, force: true });
  }
});

// A disk of its own, made full and then read-only under the program: every refusal names
// the disk's error, nothing half done is left, and a restart finds the same.
test('a full and a read-only disk: refusals name the disk, renames are all or nothing', async (t) => {
  if (process.getuid() !== 0) return t.skip('a file system of its own needs root to mount');
  const mnt = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-disk-'));
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', mnt]);
  if (mounted.status !== 0) {
    fs.rmdirSync(mnt);
    return t.skip(`mount tmpfs: ${mounted.stderr}`);
  }
  let s;
  try {
    const inst = seeded(mnt);
    s = await start(inst);
    let c = await operator(s, 'disk');
    const pad = 'x'.repeat(20 * 1024);
    let r = await c.req('insert', { path: 'root/store', items: [{ key: 's9', v: 1 }, { key: 's8', v: 1 }] });
    assert.equal(r.code, 0, r.desc);
    assert.equal((await c.req('select', { path: 'root/store' })).code, 0);

    // Full to the last block.
    const fill = path.join(mnt, 'fill');
    const fd = fs.openSync(fill, 'w');
    const block = Buffer.alloc(4096);
    try {
      for (;;) fs.writeSync(fd, block);
    } catch (e) {
      assert.equal(e.code, 'ENOSPC');
    }
    try {
      for (;;) fs.writeSync(fd, block, 0, 1);
    } catch (e) {
      assert.equal(e.code, 'ENOSPC');
    }
    fs.closeSync(fd);

    const unchanged = async (why) => {
      const old = await c.req('select', { path: 'root/store', refs: ['s9'] });
      assert.equal(old.code, 0, `${why}: ${old.desc}`);
      assert.deepEqual([old.p.recs[0].key, old.p.recs[0].v], ['s9', 1], why);
      const renamed = await c.req('select', { path: 'root/store', refs: ['s9r'] });
      assert.notEqual(renamed.code, 0, `${why}: s9r exists`);
      const all = await c.req('select', { path: 'root/store' });
      assert.equal(all.code, 0, `${why}: ${all.desc}`);
      assert.deepEqual(all.p.recs.map((d) => d.key).sort(), ['s8', 's9'], why);
      assert.deepEqual(temporaries(inst.cfg), [], why);
    };
    r = await c.req('update', { path: 'root/store', refs: ['s9'], sets: { key: 's9r', pad } });
    assert.equal(r.code, 12000, r.desc);
    assert.match(r.desc, /No space left on device/);
    await unchanged('full');

    // A library type that does not exist is not "type exist" on a full disk.
    r = await c.req('insert', { path: 'root/lib', items: [{ type: 'FullDiskType', displayName: 'f', props: { pad } }] });
    assert.equal(r.code, 12000, r.desc);
    assert.match(r.desc, /No space left on device/);
    const key = await s.command('gettype FullDiskType', 'type FullDiskType ');
    assert.match(key, /error/);

    // A restart while full, then with space again: still the old document, and then the
    // rename and the insert go through.
    await s.stop();
    s = await start(inst);
    c = await operator(s, 'disk');
    await unchanged('restarted while full');
    fs.unlinkSync(fill);
    r = await c.req('insert', { path: 'root/lib', items: [{ type: 'FullDiskType', displayName: 'f', props: { pad } }] });
    assert.equal(r.code, 0, r.desc);

    // Read-only: the same refusal with the system's words, and listings go on.
    assert.equal(spawnSync('mount', ['-o', 'remount,ro', mnt]).status, 0);
    r = await c.req('update', { path: 'root/store', refs: ['s9'], sets: { key: 's9r', pad } });
    assert.equal(r.code, 12000, r.desc);
    assert.match(r.desc, /Read-only file system/);
    await unchanged('read-only');
    assert.equal(spawnSync('mount', ['-o', 'remount,rw', mnt]).status, 0);

    r = await c.req('update', { path: 'root/store', refs: ['s9'], sets: { key: 's9r', pad } });
    assert.equal(r.code, 0, r.desc);
    const moved = await c.req('select', { path: 'root/store', refs: ['s9r'] });
    assert.equal(moved.p.recs[0].pad, pad);
    c.ws.close();
  } finally {
    if (s) await s.stop();
    spawnSync('umount', ['-l', mnt]);
    fs.rmSync(mnt, { recursive: true, force: true });
  }
});
