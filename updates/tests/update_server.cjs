// A scripted HTTPS peer for the update tests: HTTP/2 and HTTP/1.1 on 127.0.0.1, driven over stdin.
//
// Usage: node update_server.cjs CERT KEY. Prints {"port":N} once listening, then answers one JSON
// line per command line:
//   {"op":"route","path":"/p","body":"<base64>","etag":"\"v1\"","contentType":"…","steps":[…]}
//   {"op":"log"}    → {"log":[{path,version,headers,at}]}
//   {"op":"clear"}  → forgets every route and the log
// A route's steps are used one per request, the last one repeating. A step may hold:
//   status       answer this status with a short body instead of serving the file
//   headers      extra response headers
//   ignoreRange  serve 200 with the whole body even when a Range is asked
//   badRange     answer a Range with a 206 whose start is off by one
//   noLength     send no Content-Length
//   noRanges     do not advertise Accept-Ranges
//   dropAfter    send this many body bytes, then break the connection
//   stallMs      send the head, then wait this long before the body
//   dripMs       send the body in 1 KiB chunks this far apart
//   extra        base64 of bytes appended to a 206 body beyond the Content-Range total
'use strict';
const http2 = require('http2');
const fs = require('fs');
const readline = require('readline');

const [certFile, keyFile] = process.argv.slice(2);
const routes = new Map();
let log = [];

function sendBody(req, res, step, buf) {
  const brk = () => {
    if (req.stream) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
    else res.socket.destroy();
  };
  const finish = (data) => {
    if (step.dropAfter !== undefined) {
      res.write(data.subarray(0, step.dropAfter), () => setTimeout(brk, 50));
      return;
    }
    if (step.dripMs) {
      let off = 0;
      const next = () => {
        if (off >= data.length) return res.end();
        const chunk = data.subarray(off, off + 1024);
        off += chunk.length;
        res.write(chunk, () => setTimeout(next, step.dripMs));
      };
      return next();
    }
    res.end(data);
  };
  if (step.stallMs) {
    res.flushHeaders();
    setTimeout(() => finish(buf), step.stallMs);
  } else {
    finish(buf);
  }
}

function handle(req, res) {
  const path = req.url.split('?')[0];
  log.push({path: req.url, version: req.httpVersion, headers: req.headers, at: Date.now()});
  const route = routes.get(path);
  if (!route) {
    res.writeHead(404, {'content-type': 'text/plain'});
    res.end('not found');
    return;
  }
  const step = route.steps[Math.min(route.served, route.steps.length - 1)] || {};
  route.served++;
  const headers = Object.assign({}, step.headers || {});
  if (step.status && step.status !== 200) {
    res.writeHead(step.status, Object.assign({'content-type': 'text/plain'}, headers));
    res.end(`status ${step.status}`);
    return;
  }
  const body = route.body;
  if (route.contentType) headers['content-type'] = route.contentType;
  if (route.etag) headers['etag'] = route.etag;
  if (!step.noRanges) headers['accept-ranges'] = 'bytes';
  const range = req.headers['range'];
  const ifRange = req.headers['if-range'];
  const m = range && /^bytes=(\d+)-$/.exec(range);
  if (m && !step.ignoreRange && (!ifRange || ifRange === route.etag)) {
    const start = Number(m[1]);
    if (start >= body.length) {
      res.writeHead(416, Object.assign(headers, {'content-range': `bytes */${body.length}`}));
      res.end();
      return;
    }
    const shown = step.badRange ? start + 1 : start;
    // `extra` makes a resumed body run past the total the Content-Range announces.
    const slice = step.extra ? Buffer.concat([body.subarray(start), Buffer.from(step.extra, 'base64')]) : body.subarray(start);
    headers['content-range'] = `bytes ${shown}-${body.length - 1}/${body.length}`;
    if (!step.noLength) headers['content-length'] = String(slice.length);
    res.writeHead(206, headers);
    sendBody(req, res, step, slice);
    return;
  }
  if (!step.noLength) headers['content-length'] = String(body.length);
  res.writeHead(200, headers);
  sendBody(req, res, step, body);
}

const server = http2.createSecureServer(
    {cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile), allowHTTP1: true}, handle);
server.on('sessionError', () => {});
server.on('clientError', () => {});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({port: server.address().port}) + '\n');
});

const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    process.stdout.write(JSON.stringify({error: String(e)}) + '\n');
    return;
  }
  if (cmd.op === 'route') {
    const body = cmd.bodyFile ? fs.readFileSync(cmd.bodyFile) : Buffer.from(cmd.body || '', 'base64');
    routes.set(cmd.path, {body, etag: cmd.etag, contentType: cmd.contentType, steps: cmd.steps || [{}], served: 0});
    process.stdout.write('{"ok":true}\n');
  } else if (cmd.op === 'log') {
    process.stdout.write(JSON.stringify({log}) + '\n');
  } else if (cmd.op === 'clear') {
    routes.clear();
    log = [];
    process.stdout.write('{"ok":true}\n');
  } else {
    process.stdout.write('{"error":"unknown op"}\n');
  }
});
// The test that started us is gone: so are we.
rl.on('close', () => process.exit(0));
