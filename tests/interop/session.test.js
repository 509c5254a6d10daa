// Sessions as node-opcua-client makes them against the default server, with its default
// endpoint check and by 127.0.0.1: anonymous and user-name logins under None and
// SignAndEncrypt, a wrong password refused, and closing the session.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const { MessageSecurityMode, SecurityPolicy, UserTokenType } = require("node-opcua-client");
const { startServer, stopServer, newClient, tempDir } = require("./ua_server");

const tmp = tempDir("velmora-session-");
let server;

before(async () => {
    server = await startServer(process.env.UA_TEST_SERVER);
});

after(async () => {
    if (server) {
        const code = await stopServer(server.child);
        assert.strictEqual(code, 0, "server exit code; stderr: " + server.stderr());
    }
    fs.rmSync(tmp, { recursive: true, force: true });
});

const user = { type: UserTokenType.UserName, userName: "user1", password: "password1" };
// A user name logs in on every endpoint: under the channel's own policy where it is
// secured, under Basic256Sha256 over None. (Basic128Rsa15 needs Node's PKCS#1 v1.5
// decryption back and is left to the channel test.)
const cases = [["None", MessageSecurityMode.None, SecurityPolicy.None, [null, user]]];
for (const p of ["Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"]) {
    for (const m of ["Sign", "SignAndEncrypt"]) {
        cases.push([m + " " + p, MessageSecurityMode[m], SecurityPolicy[p], [null, user]]);
    }
}

for (const [name, mode, policy, identities] of cases) {
    test("sessions over " + name, async () => {
        const client = await newClient(tmp, "velmora-session-test", mode, policy);
        await client.connect(server.url);
        try {
            for (const identity of identities) {
                const label = identity ? "user name" : "anonymous";
                const session = await client.createSession(identity || undefined);
                assert.ok(session.sessionId, label + " session id");
                await session.close();
            }
        } finally {
            await client.disconnect();
        }
    });
}

test("a wrong password is refused with BadUserAccessDenied", async () => {
    for (const [mode, policy] of [
        [MessageSecurityMode.None, SecurityPolicy.None],
        [MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256],
    ]) {
        const client = await newClient(tmp, "velmora-session-test", mode, policy);
        await client.connect(server.url);
        try {
            await assert.rejects(client.createSession({ ...user, password: "password2" }), (err) => {
                assert.match(err.message, /BadUserAccessDenied/);
                return true;
            });
            // The connection stays usable: an anonymous session follows.
            const session = await client.createSession();
            await session.close();
        } finally {
            await client.disconnect();
        }
    }
});
