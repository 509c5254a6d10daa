// node-opcua-client against one endpoint of ours (channel_server): connect, read the
// endpoints, disconnect, under None and under Sign and SignAndEncrypt for every secured
// policy; token renewals while requests keep coming; small buffers with a request and a
// reply of several chunks.
//
// Basic128Rsa15 needs Node's PKCS#1 v1.5 decryption, which only
// `node --security-revert=CVE-2023-46809` gives back: under that switch this file runs only
// the Basic128Rsa15 cases, without it everything else.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const SERVER = process.env.CHANNEL_SERVER;
const reverted = process.execArgv.some((a) => a === "--security-revert=CVE-2023-46809");

let server;
let serverErr = "";
let url;
let tmp;
let certificateManager;

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(SERVER, ["--trace"], { stdio: ["pipe", "pipe", "pipe"] });
    server = child;
    let out = "";
    const timer = setTimeout(() => reject(new Error("channel_server printed no URL in 20 s: " + serverErr)), 20000);
    child.stderr.on("data", (d) => (serverErr += d.toString()));
    child.stdout.on("data", (d) => {
      out += d.toString();
      const line = out.split("\n")[0];
      if (out.includes("\n") && line.startsWith("opc.tcp://")) {
        clearTimeout(timer);
        resolve(line.trim());
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error("channel_server ended with " + code + ": " + serverErr));
    });
  });
}

before(async () => {
  assert.ok(SERVER, "CHANNEL_SERVER names the server program");
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-channel-"));
  certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(tmp, "pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await certificateManager.initialize();
  url = await startServer();
});

after(async () => {
  if (certificateManager) await certificateManager.dispose();
  if (server && server.exitCode === null) {
    const ended = new Promise((resolve) => server.once("exit", resolve));
    server.stdin.end();
    const timer = setTimeout(() => server.kill("SIGKILL"), 10000);
    await ended;
    clearTimeout(timer);
  }
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

function newClient(options = {}) {
  return OPCUAClient.create({
    applicationName: "velmora-channel-test",
    applicationUri: "urn:velmora:channel-test-client",
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    clientCertificateManager: certificateManager,
    ...options,
  });
}

// Connects, reads the endpoints, disconnects; fails on any unexpected close.
async function roundTrip(options, body) {
  const client = newClient(options);
  let lost = false;
  client.on("close", (err) => {
    if (err) lost = true;
  });
  client.on("connection_lost", () => (lost = true));
  await client.connect(url);
  try {
    const result = await body(client);
    assert.strictEqual(lost, false, "the connection was lost");
    return result;
  } finally {
    await client.disconnect();
  }
}

async function readEndpoints(client, options) {
  const endpoints = await client.getEndpoints(options || {});
  assert.ok(endpoints.length >= 1, "no endpoints");
  for (const e of endpoints) assert.strictEqual(e.endpointUrl, url);
  return endpoints;
}

const plain = !reverted;

test("None: connect, read endpoints, disconnect", { skip: !plain }, async () => {
  const endpoints = await roundTrip({}, (c) => readEndpoints(c));
  const modes = endpoints.map((e) => e.securityMode);
  assert.ok(modes.includes(MessageSecurityMode.None));
  assert.ok(modes.includes(MessageSecurityMode.SignAndEncrypt));
});

const policies = [
  ["Basic128Rsa15", SecurityPolicy.Basic128Rsa15],
  ["Basic256", SecurityPolicy.Basic256],
  ["Basic256Sha256", SecurityPolicy.Basic256Sha256],
  ["Aes128_Sha256_RsaOaep", SecurityPolicy.Aes128_Sha256_RsaOaep],
  ["Aes256_Sha256_RsaPss", SecurityPolicy.Aes256_Sha256_RsaPss],
];
for (const [name, policy] of policies) {
  const run = name === "Basic128Rsa15" ? reverted : plain;
  for (const [modeName, mode] of [
    ["Sign", MessageSecurityMode.Sign],
    ["SignAndEncrypt", MessageSecurityMode.SignAndEncrypt],
  ]) {
    test(`${name} ${modeName}: connect, read endpoints, disconnect`, { skip: !run }, async () => {
      const mark = serverErr.length;
      await roundTrip({ securityMode: mode, securityPolicy: policy }, (c) => readEndpoints(c));
      // The channel was opened under the policy, not only the discovery channel before it.
      assert.match(serverErr.slice(mark), new RegExp("OPNF.*ASH\\{" + name + " "));
    });
  }
}

test("tokens renewed while requests keep coming", { skip: !plain, timeout: 60000 }, async () => {
  const renewals = await roundTrip(
    {
      securityMode: MessageSecurityMode.SignAndEncrypt,
      securityPolicy: SecurityPolicy.Basic256Sha256,
      defaultSecureTokenLifetime: 3000,
    },
    async (client) => {
      let renewed = 0;
      client.on("security_token_renewed", () => renewed++);
      const end = Date.now() + 8000;
      while (Date.now() < end) {
        await readEndpoints(client);
        await new Promise((r) => setTimeout(r, 50));
      }
      return renewed;
    },
  );
  assert.ok(renewals >= 2, `only ${renewals} renewals in 8 s`);
});

test("8192-byte buffers: a request and a reply of several chunks", { skip: !plain }, async () => {
  const settings = { receiveBufferSize: 8192, sendBufferSize: 8192 };
  const profileUris = [];
  for (let i = 0; i < 600; i++) profileUris.push(`urn:velmora:test-profile:${i}:` + "p".repeat(40));
  const traced = serverErr.length;
  for (const [mode, policy] of [
    [MessageSecurityMode.None, SecurityPolicy.None],
    [MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256],
  ]) {
    await roundTrip({ securityMode: mode, securityPolicy: policy, transportSettings: settings }, async (client) => {
      const endpoints = await readEndpoints(client, { profileUris });
      assert.ok(endpoints.length > 1);
    });
  }
  assert.ok(profileUris.join("").length > 3 * 8192, "the request spans several chunks");
  // The server's trace shows the reply's intermediate chunks.
  assert.match(serverErr.slice(traced), /MSGC/);
});
