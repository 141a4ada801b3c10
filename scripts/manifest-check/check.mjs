// Checks the Kubernetes manifests of a folder offline, without a cluster:
//
//   - every document against the API schema of its kind (the npm package
//     kubernetes-models, pinned in package-lock.json beside this file), with
//     fields the schema does not know reported as the API server's strict
//     field validation would (`kubectl apply` rejects them);
//   - the service's own wiring, which no schema sees: the selectors of the
//     Service and the PodDisruptionBudget reach the pods, ports and probes name
//     the container's port, the paths the service writes lie on writable
//     volumes (the root file system is read-only), path.shared_archives and
//     the log are on a ReadWriteMany claim that outlives the pod, the grace
//     period covers the drain and the 30-second shutdown, the image is the one
//     scripts/build-image.sh makes, and (given the binary's settings) every
//     setting named in the environment or the configuration file exists.
//
// node check.mjs --modules DIR --dir DIR [--image REF] [--settings FILE] [--self-test]
//
//   --modules   folder whose node_modules holds the pinned packages
//   --image     the image reference the Deployment must name
//   --settings  the output of `file-xml echo --format env`: the known settings
//   --self-test also breaks a copy of the manifests in each of the ways above
//               and fails unless every one of them is reported
import { createRequire } from "node:module";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";

const argv = process.argv.slice(2);
const opt = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};
const modulesDir = opt("--modules");
const dir = opt("--dir");
const image = opt("--image");
const settingsFile = opt("--settings");
const selfTest = argv.includes("--self-test");
if (!modulesDir || !dir) {
  console.error("usage: check.mjs --modules DIR --dir DIR [--image REF] [--settings FILE] [--self-test]");
  process.exit(2);
}

const require = createRequire(path.resolve(modulesDir, "package.json"));
const YAML = require("yaml");
const modelsRoot = path.dirname(require.resolve("kubernetes-models"));
const modelsVersion = JSON.parse(readFileSync(path.join(modelsRoot, "package.json"), "utf8")).version;

// The service's settings as the binary lists them: env name -> key path is not
// recoverable (groups hold underscores), so settings are compared by env name.
const PREFIX = "ZENTROVA_PLUGIN_XML_";
const DEFAULT_CONFIG_DIR = "/etc/zentrova/platform/plugins/file-xml";
const SHUTDOWN_BOUND_SECONDS = 30;
const HEALTH_PATH = "/api/health-check";
const envName = (key) => PREFIX + key.toUpperCase().replaceAll(".", "_");
const knownSettings = settingsFile
  ? new Set(
      readFileSync(settingsFile, "utf8")
        .split("\n")
        .filter((l) => l.startsWith(PREFIX))
        .map((l) => l.slice(0, l.indexOf("="))),
    )
  : null;

// ---- Reading -----------------------------------------------------------------

function readManifests(folder) {
  const docs = [];
  const problems = [];
  for (const file of readdirSync(folder).sort()) {
    if (!/\.(ya?ml|json)$/.test(file)) continue;
    const text = readFileSync(path.join(folder, file), "utf8");
    const parsed = YAML.parseAllDocuments(text, { uniqueKeys: true, prettyErrors: true });
    for (const d of Array.isArray(parsed) ? parsed : [parsed]) {
      for (const e of d.errors) problems.push(`${file}: ${e.message}`);
      const obj = d.toJS();
      if (obj !== null && obj !== undefined) docs.push({ file, obj });
    }
  }
  return { docs, problems };
}

// ---- Schemas -----------------------------------------------------------------

// The generated validator of apiVersion/kind, or null when the package has none.
function validatorFor(apiVersion, kind) {
  if (typeof apiVersion !== "string" || typeof kind !== "string") return null;
  const slash = apiVersion.indexOf("/");
  const modelPath = slash < 0 ? `${apiVersion}/${kind}` : `${apiVersion.slice(0, slash)}/${apiVersion.slice(slash + 1)}/${kind}`;
  let model;
  try {
    model = require(`kubernetes-models/${modelPath}`);
  } catch {
    return null;
  }
  const id = Object.keys(model).find((k) => k.startsWith("IoK8s"));
  if (!id) return null;
  // The schemas are not among the package's exports: loaded by their file.
  return require(path.join(modelsRoot, "_schemas", `${id}.js`)).validate;
}

// The generated validators carry no messages: one from the error's keyword.
function describe(e) {
  const p = e.params ?? {};
  switch (e.keyword) {
    case "required": return `must have required property ${p.missingProperty}`;
    case "type": return `must be ${p.type}`;
    case "format": return `must match format "${p.format}"`;
    case "enum": return `must be one of ${(p.allowedValues ?? []).join(", ")}`;
    case "oneOf": case "anyOf": return `must match one of the schemas of ${e.keyword}`;
    default: return `fails ${e.keyword} ${JSON.stringify(p)}`;
  }
}

// Runs the validator on a copy of obj whose objects record which of their keys
// the validator looked at. The generated code reads every property its schema
// declares, and walks the keys of maps (labels, data, resources), so a key of a
// typed object that was never read is a field the schema does not have.
function validate(obj) {
  const validator = validatorFor(obj.apiVersion, obj.kind);
  if (!validator) return [`no schema for ${obj.apiVersion} ${obj.kind} in kubernetes-models ${modelsVersion}`];
  const nodes = [];
  const wrap = (value, at) => {
    if (value === null || typeof value !== "object") return value;
    if (Array.isArray(value)) return value.map((v, i) => wrap(v, `${at}/${i}`));
    const node = { at, keys: Object.keys(value), read: new Set(), walked: false };
    nodes.push(node);
    const copy = Object.fromEntries(Object.entries(value).map(([k, v]) => [k, wrap(v, `${at}/${k}`)]));
    return new Proxy(copy, {
      get(t, k, r) {
        if (typeof k === "string") node.read.add(k);
        return Reflect.get(t, k, r);
      },
      has(t, k) {
        if (typeof k === "string") node.read.add(k);
        return Reflect.has(t, k);
      },
      ownKeys(t) {
        node.walked = true;
        return Reflect.ownKeys(t);
      },
    });
  };
  const problems = [];
  if (!validator(wrap(obj, ""))) {
    for (const e of validator.errors) {
      const p = `${e.instancePath || "/"}: ${describe(e)}`;
      if (!problems.includes(p)) problems.push(p);
    }
  }
  // An object none of whose keys was read is free-form (or under a field
  // already reported): only typed objects are judged.
  for (const n of nodes) {
    if (n.walked || n.read.size === 0) continue;
    for (const k of n.keys) if (!n.read.has(k)) problems.push(`${n.at}/${k}: unknown field`);
  }
  return problems;
}

// ---- The service's wiring ------------------------------------------------------

const matches = (selector, labels) =>
  !!selector && Object.keys(selector).length > 0 && Object.entries(selector).every(([k, v]) => labels?.[k] === v);
const under = (p, mount) => p === mount || p.startsWith(mount.endsWith("/") ? mount : mount + "/");

// Keys of a configuration file, matched without regard to case as the loader
// does, flattened to key paths.
function flatten(obj, prefix = "", out = {}) {
  for (const [k, v] of Object.entries(obj)) {
    const key = prefix + k.toLowerCase();
    if (v !== null && typeof v === "object" && !Array.isArray(v)) flatten(v, key + ".", out);
    else out[key] = v;
  }
  return out;
}

function checkWiring(docs) {
  const problems = [];
  const byKind = (kind) => docs.filter((d) => d.obj.kind === kind);
  const deployments = byKind("Deployment");
  if (deployments.length !== 1) return [`expected one Deployment, found ${deployments.length}`];
  const dep = deployments[0].obj;
  const where = `${deployments[0].file} Deployment/${dep.metadata?.name}`;
  const say = (msg) => problems.push(`${where}: ${msg}`);
  const pod = dep.spec?.template?.spec ?? {};
  const podLabels = dep.spec?.template?.metadata?.labels ?? {};
  const containers = pod.containers ?? [];
  const c = containers.find((x) => x.name === "file-xml") ?? containers[0];
  if (!c) return [`${where}: no container`];

  if (image && c.image !== image) say(`the container's image is ${c.image}, expected ${image} (scripts/build-image.sh)`);
  if (!(dep.spec?.replicas >= 2)) say(`replicas is ${dep.spec?.replicas}: a rolling restart needs two or more`);

  // Settings: the ConfigMap's file at the default path, under the environment.
  const configVolumes = (pod.volumes ?? []).filter((v) => v.configMap);
  const configMount = (c.volumeMounts ?? []).find(
    (m) => configVolumes.some((v) => v.name === m.name) && (m.mountPath === DEFAULT_CONFIG_DIR || m.mountPath === `${DEFAULT_CONFIG_DIR}/config.json`),
  );
  let file = {};
  if (!configMount) say(`no ConfigMap is mounted at ${DEFAULT_CONFIG_DIR}`);
  else {
    const volume = configVolumes.find((v) => v.name === configMount.name);
    const cm = byKind("ConfigMap").find((d) => d.obj.metadata?.name === volume.configMap.name);
    const text = cm?.obj.data?.["config.json"];
    if (!cm) say(`the ConfigMap ${volume.configMap.name} is not among the manifests`);
    else if (text === undefined) say(`the ConfigMap ${volume.configMap.name} has no config.json`);
    else {
      try {
        file = flatten(JSON.parse(text));
      } catch (e) {
        say(`config.json of ${volume.configMap.name} is not JSON: ${e.message}`);
      }
    }
  }
  const env = Object.fromEntries((c.env ?? []).map((e) => [e.name, e]));
  const setting = (key) => {
    const e = env[envName(key)];
    if (e) return e.value ?? (e.valueFrom ? "(from elsewhere)" : "");
    return file[key];
  };
  if (knownSettings) {
    for (const name of Object.keys(env))
      if (name.startsWith(PREFIX) && !knownSettings.has(name)) say(`the environment variable ${name} is no setting of the service`);
    for (const key of Object.keys(file))
      if (!knownSettings.has(envName(key))) say(`config.json sets ${key}, which is no setting of the service`);
  }

  // Ports and probes.
  const ports = c.ports ?? [];
  const port = String(setting("http.port") ?? 6060);
  const portOf = (ref) => ports.find((p) => p.name === ref || p.containerPort === ref);
  if (!ports.some((p) => String(p.containerPort) === port)) say(`no container port is the service's http.port ${port}`);
  for (const probe of ["readinessProbe", "livenessProbe"]) {
    const get = c[probe]?.httpGet;
    if (!get) say(`no ${probe} with httpGet`);
    else {
      if (get.path !== HEALTH_PATH) say(`${probe} asks ${get.path}, not ${HEALTH_PATH}`);
      if (!portOf(get.port)) say(`${probe} port ${get.port} is no container port`);
    }
  }
  if (!matches(dep.spec?.selector?.matchLabels, podLabels)) say("the selector does not match the pod template's labels");
  const services = byKind("Service");
  if (services.length === 0) say("no Service");
  for (const s of services) {
    if (!matches(s.obj.spec?.selector, podLabels)) problems.push(`${s.file} Service/${s.obj.metadata?.name}: the selector matches no pod of ${where}`);
    for (const p of s.obj.spec?.ports ?? [])
      if (!portOf(p.targetPort ?? p.port)) problems.push(`${s.file} Service/${s.obj.metadata?.name}: targetPort ${p.targetPort} is no container port`);
  }
  const pdbs = byKind("PodDisruptionBudget");
  if (pdbs.length === 0) say("no PodDisruptionBudget");
  for (const b of pdbs)
    if (!matches(b.obj.spec?.selector?.matchLabels, podLabels))
      problems.push(`${b.file} PodDisruptionBudget/${b.obj.metadata?.name}: the selector matches no pod of ${where}`);

  // Security and sizes.
  const nonRoot = c.securityContext?.runAsNonRoot ?? pod.securityContext?.runAsNonRoot;
  if (nonRoot !== true) say("runAsNonRoot is not set");
  if (c.securityContext?.readOnlyRootFilesystem !== true) say("the root file system is not read-only");
  for (const r of ["requests", "limits"]) if (!c.resources?.[r]?.memory) say(`no memory ${r}`);

  // Where the service writes: each path on a writable volume of the right kind.
  const volumes = Object.fromEntries((pod.volumes ?? []).map((v) => [v.name, v]));
  for (const m of c.volumeMounts ?? []) if (!volumes[m.name]) say(`the mount ${m.mountPath} names no volume (${m.name})`);
  const claims = Object.fromEntries(byKind("PersistentVolumeClaim").map((d) => [d.obj.metadata?.name, d.obj]));
  const volumeAt = (p) => {
    const m = (c.volumeMounts ?? []).filter((x) => under(p, x.mountPath)).sort((a, b) => b.mountPath.length - a.mountPath.length)[0];
    return m && { mount: m, volume: volumes[m.name] };
  };
  const writable = (key, p, need) => {
    if (!p) return say(`${key} is not set`);
    const at = volumeAt(p);
    if (!at || !at.volume) return say(`${key} ${p} is on the read-only root file system`);
    if (at.mount.readOnly) return say(`${key} ${p} is on the read-only mount ${at.mount.mountPath}`);
    need?.(at.volume, p);
  };
  const sharedClaim = (key) => (volume, p) => {
    const name = volume.persistentVolumeClaim?.claimName;
    if (!name) return say(`${key} ${p} is not on a PersistentVolumeClaim: it would not outlive the pod`);
    if (!claims[name]) return say(`${key} ${p} is on the claim ${name}, which is not among the manifests`);
    if (!(claims[name].spec?.accessModes ?? []).includes("ReadWriteMany")) say(`${key} ${p} is on the claim ${name}, which is not ReadWriteMany`);
  };
  writable("path.tmp_storage", setting("path.tmp_storage"), (volume, p) => {
    if (volume.emptyDir?.medium === "Memory")
      say(`path.tmp_storage ${p} is on a memory-backed emptyDir: every document would count in full against the memory limit`);
  });
  const log = setting("log.path");
  writable("log.path", log && path.posix.dirname(log), sharedClaim("log.path"));
  writable("path.shared_archives", setting("path.shared_archives"), sharedClaim("path.shared_archives"));

  // Stopping: the drain, then the shutdown's own bound, inside the grace period.
  const drain = Number(setting("http.drain_seconds") ?? 0);
  const grace = pod.terminationGracePeriodSeconds ?? 30;
  if (!(drain > 0)) say("http.drain_seconds is not set above 0: a rolling restart would cut requests off");
  if (!(grace > SHUTDOWN_BOUND_SECONDS + drain))
    say(`terminationGracePeriodSeconds ${grace} is not above the drain (${drain} s) plus the ${SHUTDOWN_BOUND_SECONDS}-second shutdown bound`);
  return problems;
}

function check(docs) {
  const problems = [];
  const seen = new Set();
  for (const { file, obj } of docs) {
    const id = `${obj.kind}/${obj.metadata?.name}`;
    if (seen.has(id)) problems.push(`${file}: a second ${id}`);
    seen.add(id);
    for (const p of validate(obj)) problems.push(`${file} ${id}: ${p}`);
  }
  return problems.concat(checkWiring(docs));
}

// ---- Self-test: each way of breaking the manifests must be reported ----------

function mutations() {
  const dep = (docs) => docs.find((d) => d.obj.kind === "Deployment").obj;
  const ctr = (docs) => dep(docs).spec.template.spec.containers[0];
  const setEnv = (docs, name, value) => {
    const c = ctr(docs);
    c.env = (c.env ?? []).filter((e) => e.name !== name).concat([{ name, value }]);
  };
  const list = [
    ["a misspelt field", /unknown field/, (d) => (dep(d).spec.replica = 3)],
    ["a misspelt field deep in the pod", /containers\/0\/readinessProbe\/httpGet\/paht: unknown field/, (d) => (ctr(d).readinessProbe.httpGet.paht = "/")],
    ["a number as text", /must be integer/, (d) => (dep(d).spec.replicas = "3")],
    ["a quantity that is none", /quantity/, (d) => (ctr(d).resources.limits.memory = "256 megabytes")],
    ["a missing required field", /must have required property/, (d) => delete ctr(d).name],
    ["a Service that selects nothing", /Service\/.*the selector matches no pod/, (d) => {
      d.find((x) => x.obj.kind === "Service").obj.spec.selector = { app: "other" };
    }],
    ["a probe on another path", /readinessProbe asks \/health/, (d) => (ctr(d).readinessProbe.httpGet.path = "/health")],
    ["a grace period that the drain eats", /terminationGracePeriodSeconds 30 is not above/, (d) => (dep(d).spec.template.spec.terminationGracePeriodSeconds = 30)],
    ["the log on the read-only root", /log.path \/var\/log is on the read-only root/, (d) => setEnv(d, envName("log.path"), "/var/log/file-xml.log")],
    ["documents on a memory-backed volume", /memory-backed emptyDir/, (d) => {
      dep(d).spec.template.spec.volumes.find((v) => v.emptyDir).emptyDir.medium = "Memory";
    }],
    ["shared archives on a pod's own volume", /path.shared_archives .* is not on a PersistentVolumeClaim/, (d) => {
      const tmp = ctr(d).volumeMounts.find((m) => dep(d).spec.template.spec.volumes.find((v) => v.name === m.name)?.emptyDir);
      setEnv(d, envName("path.shared_archives"), `${tmp.mountPath}/archives`);
    }],
    ["a claim that one node at a time can mount", /not ReadWriteMany/, (d) => {
      d.find((x) => x.obj.kind === "PersistentVolumeClaim").obj.spec.accessModes = ["ReadWriteOnce"];
    }],
  ];
  if (image) list.push(["another image", /expected localhost\//, (d) => (ctr(d).image = "file-xml:latest")]);
  if (knownSettings) list.push(["a misspelt setting", /HTTP_DRAIN_SECOND is no setting/, (d) => setEnv(d, `${PREFIX}HTTP_DRAIN_SECOND`, "10")]);
  return list;
}

const { docs, problems: readProblems } = readManifests(dir);
const problems = readProblems.concat(check(docs));
for (const p of problems) console.log(`FAIL: ${p}`);
let failed = problems.length > 0;
const files = new Set(docs.map((d) => d.file)).size;
if (!failed)
  console.log(`check-manifests: ${docs.length} documents in ${files} files valid against the Kubernetes API schemas of kubernetes-models ${modelsVersion}, wiring checked`);

if (selfTest && !failed) {
  const list = mutations();
  let caught = 0;
  for (const [what, expect, mutate] of list) {
    const copy = structuredClone(docs);
    mutate(copy);
    const got = check(copy);
    if (got.some((p) => expect.test(p))) caught++;
    else {
      failed = true;
      console.log(`FAIL: self-test: ${what} was not reported as ${expect} (reported: ${got.join("; ") || "nothing"})`);
    }
  }
  console.log(`check-manifests: self-test: ${caught} of ${list.length} broken copies reported`);
}
process.exit(failed ? 1 : 0);
