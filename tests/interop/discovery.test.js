// The default server as an outside client finds it: node-opcua-client connects under
// security None, reads the endpoints and the servers and disconnects.
//
// The server is started on a free port and ended at the end, also when a check fails.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert");
const crypto = require("node:crypto");
const fs = require("node:fs");
const { MessageSecurityMode } = require("node-opcua-client");
const { startServer, stopServer, newClient, tempDir } = require("./ua_server");

const tmp = tempDir("velmora-discovery-");
let server;
let url;

before(async () => {
    server = await startServer(process.env.UA_TEST_SERVER);
    url = server.url;
});

after(async () => {
    if (server) {
        const code = await stopServer(server.child);
        assert.strictEqual(code, 0, "server exit code; stderr: " + server.stderr());
    }
    fs.rmSync(tmp, { recursive: true, force: true });
});

const binary = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
const policies = ["Basic128Rsa15", "Basic256", "Aes128_Sha256_RsaOaep", "Basic256Sha256", "Aes256_Sha256_RsaPss"].map(
    (p) => "http://opcfoundation.org/UA/SecurityPolicy#" + p,
);
// The deprecated policies (the first two) rank below the current ones.
const level = (mode, i) => (mode === MessageSecurityMode.Sign ? 1 : 2) + (i < 2 ? 0 : 2);
const expected = [
    [MessageSecurityMode.None, "http://opcfoundation.org/UA/SecurityPolicy#None", 0],
    ...policies.map((p, i) => [MessageSecurityMode.Sign, p, level(MessageSecurityMode.Sign, i)]),
    ...policies.map((p, i) => [MessageSecurityMode.SignAndEncrypt, p, level(MessageSecurityMode.SignAndEncrypt, i)]),
];

test("getEndpoints gives the 11 descriptions in table order under the URL used", async () => {
    const client = await newClient(tmp, "velmora-discovery-test");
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
            // One policy per kind: a user name under the channel's own policy (no URI), or
            // under Basic256Sha256 over None.
            assert.deepStrictEqual(tokens, [
                ["Anonymous", 0, null],
                i === 0 ? ["UserName_Basic256Sha256", 1, policies[3]] : ["UserName", 1, ""],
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
    const client = await newClient(tmp, "velmora-discovery-test");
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
        const client = await newClient(tmp, "velmora-discovery-test");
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
