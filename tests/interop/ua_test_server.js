// The test server as the end-to-end tests start, stop and reach it: UA_TEST_SERVER names
// the program (UA_TEST_NODESET optionally its nodeset); it is started on a free port and
// its printed URL is used. Clients keep their PKI under the given temporary folder.
"use strict";

const { spawn } = require("node:child_process");
const path = require("node:path");
const crypto = require("node:crypto");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

// Resolves with { child, url, stderr() } once the server printed its ready line.
function startServer() {
    const program = process.env.UA_TEST_SERVER;
    const nodeset = process.env.UA_TEST_NODESET;
    return new Promise((resolve, reject) => {
        if (!program) return reject(new Error("UA_TEST_SERVER is not set"));
        const args = nodeset ? ["--nodeset", nodeset] : [];
        const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"] });
        let out = "";
        let err = "";
        const timer = setTimeout(() => reject(new Error("server not ready in 120 s: " + err)), 120000);
        child.stdout.on("data", (d) => {
            out += d.toString();
            const m = /ready (\S+)/.exec(out);
            if (m) {
                clearTimeout(timer);
                resolve({ child, url: m[1], stderr: () => err });
            }
        });
        child.stderr.on("data", (d) => (err += d.toString()));
        child.on("exit", (code) => {
            clearTimeout(timer);
            reject(new Error("server exited with " + code + ": " + err));
        });
    });
}

// Ends the server with SIGTERM (SIGKILL after 20 s) and resolves with its exit code.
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

// A client under security None with a PKI folder of its own below `tmp`.
async function newClient(tmp, applicationName) {
    const certificateManager = new OPCUACertificateManager({
        rootFolder: path.join(tmp, "pki-" + crypto.randomUUID()),
        automaticallyAcceptUnknownCertificate: true,
    });
    await certificateManager.initialize();
    return OPCUAClient.create({
        applicationName,
        clientCertificateManager: certificateManager,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0 },
        endpointMustExist: true,
    });
}

module.exports = { startServer, stopServer, newClient };
