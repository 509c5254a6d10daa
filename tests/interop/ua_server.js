// The test server as the end-to-end tests run it: started on a free port from the program
// that UA_TEST_SERVER names, ready once it prints its URL, and ended by its pid (SIGTERM,
// then SIGKILL) also when a check fails; and clients with their PKI in a temporary folder.
"use strict";

const assert = require("node:assert");
const { spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

// Resolves to { child, url, stdout(), stderr() } once the server is ready; rejects when it
// exits or takes longer than two minutes.
function startServer(program, args = []) {
    if (!program) return Promise.reject(new Error("no server program (UA_TEST_SERVER is not set)"));
    return new Promise((resolve, reject) => {
        const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"] });
        let out = "";
        let err = "";
        const timer = setTimeout(() => {
            child.kill("SIGKILL");
            reject(new Error("server not ready in 120 s: " + err));
        }, 120000);
        child.stdout.on("data", (d) => {
            out += d.toString();
            const m = /ready (\S+)/.exec(out);
            if (m) {
                clearTimeout(timer);
                resolve({ child, url: m[1], stdout: () => out, stderr: () => err });
            }
        });
        child.stderr.on("data", (d) => (err += d.toString()));
        child.on("exit", (code) => {
            clearTimeout(timer);
            reject(new Error("server exited with " + code + ": " + err));
        });
    });
}

// Resolves to the exit code; a server that does not end on SIGTERM within 20 s is killed.
function stopServer(child) {
    return new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode);
        const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
        child.on("exit", (code) => {
            clearTimeout(timer);
            resolve(code);
        });
        child.kill("SIGTERM");
    });
}

// A client with the default endpoint check, under the given security (None when not given).
// `rootFolder` keeps the client's certificate across clients (a new one is made when absent);
// `options` adds to the client's options (its transportSettings, say).
async function newClient(tmp, applicationName, mode = MessageSecurityMode.None, policy = SecurityPolicy.None,
    rootFolder = path.join(tmp, "pki-" + crypto.randomUUID()), options = {}) {
    const certificateManager = new OPCUACertificateManager({
        rootFolder,
        automaticallyAcceptUnknownCertificate: true,
    });
    await certificateManager.initialize();
    return OPCUAClient.create({
        applicationName,
        clientCertificateManager: certificateManager,
        securityMode: mode,
        securityPolicy: policy,
        connectionStrategy: { maxRetry: 0 },
        endpointMustExist: true,
        ...options,
    });
}

// A client of `applicationName` (with `options` added to its own) connected to `url`, with
// a session open on it: { client, session }. A client whose session fails to open is
// disconnected.
async function openSession(tmp, url, applicationName, options = {}) {
    const client = await newClient(tmp, applicationName, undefined, undefined, undefined, options);
    try {
        await client.connect(url);
        return { client, session: await client.createSession() };
    } catch (e) {
        await client.disconnect().catch(() => {});
        throw e;
    }
}

// Ends what a test file's `before` opened, each step also when one before it fails: the
// session, the client, the server (whose exit code must be 0 with `cleanExit`), then
// `alsoStop()` for the file's other children, then the temporary folder.
async function closeAll({ session, client, server, tmp, cleanExit = false, alsoStop }) {
    try {
        if (session) await session.close();
        if (client) await client.disconnect();
    } finally {
        let code;
        try {
            if (server) code = await stopServer(server.child);
            if (alsoStop) alsoStop();
        } finally {
            if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
        }
        if (server && cleanExit) assert.strictEqual(code, 0, "server exit code; stderr: " + server.stderr());
    }
}

// The standard nodeset of the build's third_party folder with `nodes` (XML that ends in
// the nodeset's end tag) in place of its end tag, written to tmp/nodeset.xml: its path.
function withStandardNodeset(tmp, nodes) {
    const standard = path.join(__dirname, "..", "..", "third_party", "Opc.Ua.NodeSet2.xml");
    const xml = fs.readFileSync(standard, "utf8");
    const end = xml.lastIndexOf("</UANodeSet>");
    assert.ok(end > 0, "the standard nodeset has no end tag");
    const file = path.join(tmp, "nodeset.xml");
    fs.writeFileSync(file, xml.slice(0, end) + nodes.trimStart() + "\n");
    return file;
}

// A new temporary folder.
function tempDir(prefix) {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Ports handed out by freePort in this process, so that one set of them has no repeats.
const handedOut = new Set();

// Whether `port` can be listened on at 127.0.0.1 now.
function canListen(port) {
    return new Promise((resolve) => {
        const s = net.createServer();
        s.once("error", () => resolve(false));
        s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
    });
}

// A port for a program that starts listening on it later, seconds or a restart later for
// scripts/run. It lies below the range the OS takes the local ports of outgoing connections
// from: a port of that range that was free a moment ago may meanwhile be the source port of
// any connection on the machine (another test's, run in parallel), and the listen then fails
// with EADDRINUSE.
async function freePort() {
    let low = 32768;
    try {
        low = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "ascii").trim().split(/\s+/)[0]);
    } catch { /* not Linux: the common default */ }
    const first = 10000;
    for (let i = 0; low > first && i < 1000; ++i) {
        const port = first + crypto.randomInt(low - first);
        if (handedOut.has(port) || !(await canListen(port))) continue;
        handedOut.add(port);
        return port;
    }
    // No room below the range: one the OS picks, free for now.
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.once("error", reject);
        s.listen(0, "127.0.0.1", () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

module.exports = { startServer, stopServer, newClient, openSession, closeAll, withStandardNodeset, tempDir, freePort };
