// A process plug-in for the tests: JSON-RPC 2.0 lines on stdin and stdout. The first argument
// picks how it behaves at start and at end of input; "capability.invoke" picks by capability.
'use strict';
const fs = require('fs');
const { spawn } = require('child_process');

const mode = process.argv[2] || 'normal';
const send = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const raw = (text) => process.stdout.write(text);

const catalog = [
  { name: 'echo', effect: 'READ_ONLY', description: 'echoes' },
  { name: 'misc', scope: 'SHARED' },
].concat(['chatty', 'catalog', 'invalid_json', 'numeric_id', 'error_message', 'error_bare', 'no_result',
          'null_result', 'exit', 'long_line', 'sleep', 'unknown_thing', 'flood', 'catalog_burst',
          'spawn_detached'].map((name) => ({ name })));
const extensions = [{ id: 'ext.one', version: '1.0', status: 'READY', pid: process.pid }];
let grandchild = null;

function initialize(req) {
  if (mode === 'exit_on_init') process.exit(4);
  if (mode === 'silent') return;  // never answers
  if (mode === 'bad_protocol') return send({ id: req.id, result: { protocolVersion: '1.0' } });
  if (mode === 'no_catalog') return send({ id: req.id, result: { protocolVersion: '2.0' } });
  if (mode === 'ignore_eof') {
    grandchild = spawn('sleep', ['300'], { stdio: 'ignore' });
    return send({ id: req.id, result: { protocolVersion: '2.0', capabilities: catalog,
                                        extensions: [{ id: 'gc', pid: process.pid, grandchild: grandchild.pid }] } });
  }
  process.stderr.write('noise on stderr before the reply\n');
  const reply = () => {
    send({ id: req.id, result: { protocolVersion: '2.0', capabilities: catalog,
                                 extensions: mode === 'odd_extensions' ? [5] : extensions,
                                 packageDirectory: req.params.packageDirectory,
                                 dataDirectory: req.params.dataDirectory } });
    if (mode === 'no_read') {
      process.stdin.pause();
      setInterval(() => {}, 1 << 30);  // a paused input alone would let Node exit
    }
  };
  // Lines shaped like the core's own, far more than a log should take. The reply waits until all
  // of them are in the pipe: Node may hold a write the pipe has no room for, and loses it at exit.
  if (mode === 'stderr_flood') return process.stderr.write('[12:00:00] INFO  update apply ok\n'.repeat(5000), reply);
  reply();
}

function invoke(req) {
  const { capability, arguments: args } = req.params;
  switch (capability) {
    case 'echo':
      return send({ id: req.id, result: { capability, arguments: args, env: process.env, cwd: process.cwd() } });
    case 'chatty':
      send({ jsonrpc: '2.0', method: 'progress' });
      send({ id: 'an-old-request', result: { stale: true } });
      send({ jsonrpc: '2.0' });
      return raw(JSON.stringify({ id: req.id, result: { fresh: true } }) + '\r\n');
    case 'catalog':
      send({ jsonrpc: '2.0', method: 'plugin.catalogChanged',
             params: { capabilities: args.capabilities, extensions: args.extensions } });
      return send({ id: req.id, result: { changed: true } });
    case 'invalid_json': return raw('this is not json\n');
    case 'numeric_id': return send({ id: 7, method: 'ask', result: {} });
    case 'error_message': return send({ id: req.id, error: { code: -1, message: 'boom from plugin' } });
    case 'error_bare': return send({ id: req.id, error: {} });
    case 'no_result': return send({ id: req.id });
    case 'null_result': return send({ id: req.id, result: null });
    case 'exit': return process.exit(3);
    case 'long_line': {
      // args.bytes of padding inside a reply with this id; over the limit it is sent in two
      // parts so the line feed arrives after the rest.
      const head = JSON.stringify({ id: req.id, result: { pad: '' } });
      const padding = 'a'.repeat(args.bytes - head.length);
      const line = head.replace('"pad":""', '"pad":"' + padding + '"');
      raw(line);
      return setTimeout(() => raw('\n'), args.pause || 0);
    }
    case 'sleep':
      if (args.mark) fs.writeFileSync('sleeping', 'yes');
      return setTimeout(() => send({ id: req.id, result: { slept: args.ms } }), args.ms);
    case 'flood': {
      // args.count notifications of about args.bytes each, then the reply.
      const pad = 'n'.repeat(args.bytes);
      for (let i = 0; i < args.count; ++i) send({ jsonrpc: '2.0', method: 'progress', params: { i, pad } });
      return send({ id: req.id, result: { sent: args.count } });
    }
    case 'catalog_burst':
      for (let i = 0; i < args.count; ++i)
        send({ jsonrpc: '2.0', method: 'plugin.catalogChanged', params: { capabilities: [{ name: 'burst_' + i }] } });
      return send({ id: req.id, result: { sent: args.count } });
    case 'spawn_detached': {
      // A child in a session of its own, and one whose parent leaves at once (so it is
      // nobody's child of ours any more).
      const own = spawn('sleep', ['300'], { stdio: 'ignore', detached: true });
      const orphan = spawn('sh', ['-c', 'setsid sleep 300 >/dev/null 2>&1 & echo $!'], { stdio: ['ignore', 'pipe', 'ignore'] });
      let out = '';
      orphan.stdout.on('data', (d) => { out += d; });
      return orphan.on('exit', () => send({ id: req.id, result: { own: own.pid, orphan: Number(out.trim()) } }));
    }
    default: return send({ id: req.id, error: { message: 'no such capability ' + capability } });
  }
}

// Answers its shutdown only once every plug-in of the folder (the count is the second argument)
// has been asked to shut down: plug-ins asked one after another never all answer.
function shutdownTogether(req) {
  const peers = Number(process.argv[3] || '2');
  fs.writeFileSync('../asked-' + process.pid, 'yes');
  const poll = setInterval(() => {
    if (fs.readdirSync('..').filter((n) => n.startsWith('asked-')).length < peers) return;
    clearInterval(poll);
    fs.writeFileSync('shutdown-answered', 'yes');
    send({ id: req.id, result: {} });
  }, 10);
}

let pending = '';
process.stdin.on('data', (chunk) => {
  pending += chunk.toString('utf8');
  let end;
  while ((end = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, end);
    pending = pending.slice(end + 1);
    const req = JSON.parse(line);
    if (req.method === 'plugin.initialize') initialize(req);
    else if (req.method === 'capability.invoke') invoke(req);
    else if (req.method === 'plugin.shutdown') {
      fs.writeFileSync('shutdown-seen', 'yes');
      if (mode === 'shutdown_together') shutdownTogether(req);
      else if (mode === 'deaf') return;
      else send({ id: req.id, result: {} });
    }
  }
});
process.stdin.on('end', () => {
  if (mode === 'ignore_eof' || mode === 'deaf') return;
  fs.writeFileSync('eof-seen', 'yes');
  process.exit(0);
});
if (mode === 'ignore_eof') setInterval(() => {}, 1000);
// Answers calls but never its shutdown, and outlives end of input and SIGTERM.
if (mode === 'deaf') {
  process.on('SIGTERM', () => {});
  fs.writeFileSync('pid', String(process.pid));
  setInterval(() => {}, 1000);
}
