// Checks Kubernetes objects offline: each document of the YAML files is validated against the
// Kubernetes schema of its apiVersion and kind (the kubernetes-models package), and, since those
// schemas let unknown fields through, every field name must be one that the schema looked at: the
// object is read through proxies that note which fields the validator asked for. With --agent, the
// agents' StatefulSet must also hang together: a state volume per pod holding the state folder, the
// token file on a mounted Secret, the drain in preStop, a grace period for a long build, the
// metrics port and a liveness probe on /healthz, and references to objects of the same files.
// Usage: node check.mjs [--agent] FILE.yaml ...      exit status 1 on any finding
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

const args = process.argv.slice(2);
const agent = args[0] === "--agent";
const files = agent ? args.slice(1) : args;
const findings = [];
const objects = [];

function schemaName(apiVersion, kind) {
  const [group, version] = apiVersion.includes("/") ? apiVersion.split("/") : ["core", apiVersion];
  const cap = (s) => s.charAt(0).toUpperCase() + s.slice(1);
  return `IoK8sApi${cap(group.split(".")[0])}${cap(version)}${kind}`;
}

// A copy of value whose objects note the fields read from them; records go to notes.
function tracked(value, path, notes) {
  if (value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map((v, i) => tracked(v, `${path}/${i}`, notes));
  const note = { path, keys: Object.keys(value), read: new Set(), listed: false };
  notes.push(note);
  const copy = {};
  for (const [k, v] of Object.entries(value)) copy[k] = tracked(v, `${path}/${k}`, notes);
  return new Proxy(copy, {
    get(t, k, r) {
      if (typeof k === "string") note.read.add(k);
      return Reflect.get(t, k, r);
    },
    has(t, k) {
      if (typeof k === "string") note.read.add(k);
      return Reflect.has(t, k);
    },
    // A schema that walks the keys (a map such as labels) takes any name.
    ownKeys(t) {
      note.listed = true;
      return Reflect.ownKeys(t);
    },
  });
}

for (const file of files) {
  for (const doc of parseAllDocuments(readFileSync(file, "utf8"))) {
    if (doc.errors.length) {
      findings.push(`${file}: ${doc.errors[0].message}`);
      continue;
    }
    const obj = doc.toJS();
    if (obj === null) continue;
    const where = `${file}: ${obj.kind}/${obj.metadata?.name}`;
    if (typeof obj.apiVersion !== "string" || typeof obj.kind !== "string") {
      findings.push(`${where}: no apiVersion or kind`);
      continue;
    }
    let validate;
    try {
      ({ validate } = await import(`kubernetes-models/_schemas/${schemaName(obj.apiVersion, obj.kind)}`));
    } catch {
      findings.push(`${where}: no schema for ${obj.apiVersion} ${obj.kind}`);
      continue;
    }
    const notes = [];
    if (!validate(tracked(obj, "", notes))) {
      for (const e of validate.errors) findings.push(`${where}: ${e.instancePath || "/"} ${e.keyword} ${JSON.stringify(e.params)}`);
      continue;
    }
    for (const n of notes) {
      if (n.listed) continue;
      for (const k of n.keys) if (!n.read.has(k)) findings.push(`${where}: ${n.path}/${k} is not a field of the schema`);
    }
    objects.push(obj);
    console.log(`ok ${obj.apiVersion} ${obj.kind} ${obj.metadata?.name}`);
  }
}

function checkAgent() {
  const sts = objects.find((o) => o.kind === "StatefulSet");
  if (!sts) return findings.push("no StatefulSet");
  const where = `StatefulSet ${sts.metadata.name}`;
  const expect = (ok, text) => ok || findings.push(`${where}: ${text}`);
  const pod = sts.spec.template.spec;
  const c = pod.containers[0];
  const env = Object.fromEntries((c.env ?? []).map((e) => [e.name, e]));
  const mountAt = (path) => (c.volumeMounts ?? []).find((m) => m.mountPath === path);
  const named = (kind, name) => objects.some((o) => o.kind === kind && o.metadata.name === name);
  const rendered = (kind) => objects.some((o) => o.kind === kind);

  // The state folder is a claimed volume or a folder inside one.
  const state = env.FERROLUX_STATE_DIR?.value ?? "";
  const stateMount = (c.volumeMounts ?? []).find((m) => state === m.mountPath || state.startsWith(`${m.mountPath}/`));
  expect(stateMount && (sts.spec.volumeClaimTemplates ?? []).some((t) => t.metadata.name === stateMount.name),
    `the state folder ${state} is not on a volume claimed per pod`);

  const tokenFile = env.FERROLUX_REGISTRATION_TOKEN_FILE?.value ?? "";
  const tokenMount = (c.volumeMounts ?? []).find((m) => tokenFile.startsWith(`${m.mountPath}/`));
  const tokenVolume = tokenMount && (pod.volumes ?? []).find((v) => v.name === tokenMount.name);
  expect(tokenVolume?.secret, `the registration token file ${tokenFile} is not on a mounted Secret`);
  if (tokenVolume?.secret && rendered("Secret"))
    expect(named("Secret", tokenVolume.secret.secretName), `Secret ${tokenVolume.secret.secretName} is not among the objects`);
  expect(!env.FERROLUX_REGISTRATION_TOKEN, "the registration token is given as a plain value");

  const stop = (c.lifecycle?.preStop?.exec?.command ?? []).join(" ");
  expect(/kill -QUIT 1\b/.test(stop) && /while kill -0 1\b/.test(stop), "preStop does not drain the agent and wait for it");
  expect(pod.terminationGracePeriodSeconds >= 3600, "terminationGracePeriodSeconds leaves less than an hour for a build");

  const listen = env.FERROLUX_LISTEN_METRICS?.value ?? "";
  const port = (c.ports ?? []).find((p) => p.name === "metrics");
  expect(port && listen.endsWith(`:${port.containerPort}`), `no container port "metrics" for FERROLUX_LISTEN_METRICS=${listen}`);
  const probe = c.livenessProbe?.httpGet;
  expect(probe?.path === "/healthz" && probe?.port === "metrics", "no liveness probe on /healthz of the metrics port");

  for (const e of c.env ?? []) {
    const ref = e.valueFrom?.configMapKeyRef;
    if (ref) expect(named("ConfigMap", ref.name), `ConfigMap ${ref.name} of ${e.name} is not among the objects`);
  }
  expect(named("Service", sts.spec.serviceName), `the governing Service ${sts.spec.serviceName} is not among the objects`);
}
if (agent) checkAgent();

for (const f of findings) console.error(`FINDING: ${f}`);
process.exit(findings.length ? 1 : 0);
