// The default server as an outside client finds it: node-opcua-client connects under
// security None, reads the endpoints and the servers and disconnects.
//
// Run by CTest: UA_TEST_SERVER names the server program; it is started here on a free
// port and ended at the end, also when a check fails.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const crypto = require("node:crypto");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const serverProgram = process.env.UA_TEST_SERVER;
const nodeset = process.env.UA_TEST_NODESET;
let server;
let url;
let serverError = "";
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-discovery-"));

function startServer() {
    return new Promise((resolve, reject) => {
        const args = nodeset ? ["--nodeset", nodeset] : [];
        const child = spawn(serverProgram, args, { stdio: ["ignore", "pipe", "pipe"] });
        let out = "";
        const timer = setTimeout(() => reject(new Error("server not ready in 120 s: " + serverError)), 120000);
        child.stdout.on("data", (d) => {
            out += d.toString();
            const m = /ready (\S+)/.exec(out);
            if (m) {
                clearTimeout(timer);
                resolve({ child, url: m[1] });
            }
        });
        child.stderr.on("data", (d) => (serverError += d.toString()));
        child.on("exit", (code) => {
            clearTimeout(timer);
            reject(new Error("server exited with " + code + ": " + serverError));
        });
    });
}

function stopServer(child) {
    return new Promise((resolve) => {
        if (child.exitCode !== null) return resolve(child.exitCode);
        const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
        child.on("exit", (code) => {
            clearTimeout(timer);
            resolve(code);
        });
        child.kill("SIGTERM");
    });
}

async function newClient() {
    const certificateManager = new OPCUACertificateManager({
        rootFolder: path.join(tmp, "pki-" + crypto.randomUUID()),
        automaticallyAcceptUnknownCertificate: true,
    });
    await certificateManager.initialize();
    return OPCUAClient.create({
        applicationName: "velmora-discovery-test",
        clientCertificateManager: certificateManager,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0 },
        endpointMustExist: true,
    });
}

before(async () => {
    assert.ok(serverProgram, "UA_TEST_SERVER is not set");
    ({ child: server, url } = await startServer());
});

after(async () => {
    if (server) {
        const code = await stopServer(server);
        assert.strictEqual(code, 0, "server exit code; stderr: " + serverError);
    }
    fs.rmSync(tmp, { recursive: true, force: true });
});

const binary = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
const policies = ["Basic128Rsa15", "Basic256", "Aes128_Sha256_RsaOaep", "Basic256Sha256", "Aes256_Sha256_RsaPss"].map(
    (p) => "http://opcfoundation.org/UA/SecurityPolicy#" + p,
);
const expected = [
    [MessageSecurityMode.None, "http://opcfoundation.org/UA/SecurityPolicy#None", 0],
    ...policies.map((p) => [MessageSecurityMode.Sign, p, 1]),
    ...policies.map((p) => [MessageSecurityMode.SignAndEncrypt, p, 2]),
];

test("getEndpoints gives the 11 descriptions in table order under the URL used", async () => {
    const client = await newClient();
    await client.connect(url);
    try {
        const endpoints = await client.getEndpoints();
        assert.strictEqual(endpoints.length, 11);
        endpoints.forEach((e, i) => {
            const [mode, policy, level] = expected[i];
            assert.strictEqual(e.endpointUrl, url, "endpoint " + i);
            assert.strictEqual(e.securityMode, mode, "mode of " + i);
            assert.strictEqual(e.securityPolicyUri, policy, "policy of " + i);
            assert.strictEqual(e.securityLevel, level, "level of " + i);
            assert.strictEqual(e.transportProfileUri, binary, "profile of " + i);
            // The DER certificate: an X.509 SEQUENCE that node's crypto parses.
            assert.ok(Buffer.isBuffer(e.serverCertificate) && e.serverCertificate[0] === 0x30, "certificate of " + i);
            const x509 = new crypto.X509Certificate(e.serverCertificate);
            assert.ok(x509.subjectAltName.includes("127.0.0.1"), "certificate names 127.0.0.1: " + x509.subjectAltName);
            const tokens = e.userIdentityTokens.map((t) => [t.policyId, t.tokenType, t.securityPolicyUri]);
            assert.deepStrictEqual(tokens, [
                ["Anonymous", 0, null],
                ["UserName", 1, policies[0]],
                ["UserName", 1, policies[1]],
            ]);
            assert.strictEqual(e.server.applicationUri, endpoints[0].server.applicationUri);
            assert.deepStrictEqual(e.server.discoveryUrls, [url]);
        });
        // A profile filter keeps all of them; an unknown one none.
        assert.strictEqual((await client.getEndpoints({ profileUris: [binary, binary] })).length, 11);
        assert.strictEqual((await client.getEndpoints({ profileUris: ["urn:unknown:profile"] })).length, 0);
    } finally {
        await client.disconnect();
    }
});

test("findServers gives the one server", async () => {
    const client = await newClient();
    await client.connect(url);
    try {
        const servers = await client.findServers();
        assert.strictEqual(servers.length, 1);
        assert.deepStrictEqual(servers[0].discoveryUrls, [url]);
        const own = servers[0].applicationUri;
        assert.strictEqual((await client.findServers({ serverUris: [own, own] })).length, 1);
        assert.strictEqual((await client.findServers({ serverUris: ["urn:somebody:else"] })).length, 0);
    } finally {
        await client.disconnect();
    }
});

test("the client disconnects cleanly and connects again", async () => {
    for (let i = 0; i < 2; i++) {
        const client = await newClient();
        let closedByServer = false;
        client.on("close", (err) => {
            if (err) closedByServer = true;
        });
        await client.connect(url);
        await client.getEndpoints();
        await client.disconnect();
        assert.strictEqual(closedByServer, false);
    }
});
