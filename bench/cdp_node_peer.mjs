// The node peer of bench/cdp_bench: the same DevTools steps with node's own
// WebSocket (node --experimental-websocket), awaiting each answer by id.
//   node --experimental-websocket cdp_node_peer.mjs <endpoint> <target> <attaches> <evaluations>
// Prints {"attach_ms": median, "evaluate_ms": median}.
const [endpoint, target, attaches, evaluations] = process.argv.slice(2);

const setUpCalls = [
  ['Page.enable', {}],
  ['Page.getFrameTree', {}],
  ['Page.setLifecycleEventsEnabled', { enabled: true }],
  ['Runtime.enable', {}],
  ['Network.enable', {}],
  ['Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true }],
];

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function open() {
  const version = await (await fetch(`${endpoint}/json/version`)).json();
  const ws = new WebSocket(version.webSocketDebuggerUrl);
  const waiting = new Map();
  let nextId = 0;
  const client = { ws, defaultContext: 0 };
  ws.onmessage = (event) => {
    const msg = JSON.parse(event.data);
    if (msg.method === 'Runtime.executionContextCreated') {
      if (msg.params.context.auxData?.isDefault) client.defaultContext = msg.params.context.id;
      return;
    }
    const w = msg.id !== undefined && waiting.get(msg.id);
    if (!w) return;
    waiting.delete(msg.id);
    if (msg.error) w.reject(new Error(JSON.stringify(msg.error)));
    else w.resolve(msg.result);
  };
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  const call = (method, params, sessionId) => {
    const id = ++nextId;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    ws.send(JSON.stringify(msg));
    return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
  };
  client.call = call;
  return client;
}

// The call the C++ page makes for an evaluation.
const callFunction = (c, sessionId, fn, args) =>
  c.call(
    'Runtime.callFunctionOn',
    {
      functionDeclaration: fn,
      executionContextId: c.defaultContext,
      arguments: args.map((value) => ({ value })),
      returnByValue: true,
      awaitPromise: true,
      userGesture: true,
    },
    sessionId,
  );
const evaluate = (c, sessionId, a) => callFunction(c, sessionId, '(a) => a + 1', [a]);

async function attach(c) {
  const { sessionId } = await c.call('Target.attachToTarget', { targetId: target, flatten: true });
  await Promise.all(setUpCalls.map(([m, p]) => c.call(m, p, sessionId)));
  if (!c.defaultContext) throw new Error('no page context announced');
  await callFunction(c, sessionId, '() => 1', []);
  return sessionId;
}

const attachMs = [];
for (let i = 0; i < Number(attaches); ++i) {
  const t = performance.now();
  const c = await open();
  await attach(c);
  attachMs.push(performance.now() - t);
  c.ws.close();
}
const c = await open();
const sessionId = await attach(c);
for (let i = 0; i < 10; ++i) await evaluate(c, sessionId, i);
const evalMs = [];
for (let i = 0; i < Number(evaluations); ++i) {
  const t = performance.now();
  const r = await evaluate(c, sessionId, i);
  evalMs.push(performance.now() - t);
  if (r.result.value !== i + 1) throw new Error(`wrong answer ${JSON.stringify(r)}`);
}
c.ws.close();
console.log(JSON.stringify({ attach_ms: median(attachMs), evaluate_ms: median(evalMs) }));
process.exit(0);
