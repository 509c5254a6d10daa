// Starting and ending tools/ua_test_server for a node test, and clients whose PKI folders
// live in a temporary directory. UA_TEST_SERVER names the program (CTest sets it).
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const crypto = require("node:crypto");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

// Starts the server on a free port; resolves with { child, url, stderr() } once it prints
// its ready line. A server that exits or stays silent for 120 s rejects.
function startServer(args = []) {
    const program = process.env.UA_TEST_SERVER;
    if (!program) return Promise.reject(new Error("UA_TEST_SERVER is not set"));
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

// Ends the server with SIGTERM (SIGKILL after 20 s); resolves with its exit code.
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

// A client with the default endpoint check, a PKI folder of its own under `tmp` and the
// server's self-made certificate accepted.
async function newClient(tmp, mode = MessageSecurityMode.None, policy = SecurityPolicy.None) {
    const certificateManager = new OPCUACertificateManager({
        rootFolder: path.join(tmp, "pki-" + crypto.randomUUID()),
        automaticallyAcceptUnknownCertificate: true,
    });
    await certificateManager.initialize();
    return OPCUAClient.create({
        applicationName: "velmora-interop-test",
        clientCertificateManager: certificateManager,
        securityMode: mode,
        securityPolicy: policy,
        connectionStrategy: { maxRetry: 0 },
        endpointMustExist: true,
    });
}

function tempDir(prefix) {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

module.exports = { startServer, stopServer, newClient, tempDir };
