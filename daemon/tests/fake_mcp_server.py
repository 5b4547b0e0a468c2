#!/usr/bin/env python3
"""A tiny MCP server for the daemon's tests.

stdio (default): newline-delimited JSON-RPC on stdin/stdout. Flags:
  --fail-start   write a reason to stderr and exit 1 before reading anything
  --noise        write a line that is not JSON to stdout before every answer
  --http FILE    serve streamable HTTP on 127.0.0.1 instead; the port is written to FILE
  --pid-file F   write the process id to F first
  --deep         answer initialize with a value nested 70000 levels deep

Tools (listed over two pages): echo (answers its arguments as JSON text plus an image), fail (isError),
crash (writes to stderr and exits 3), sleep (waits `seconds`), big (a 5 MiB line, then a small answer),
env (the value of the environment variable `name`, or "(unset)").
"""
import base64
import json
import sys
import time
import uuid

PAGES = {
    None: ([{"name": "echo", "description": "Echoes its arguments",
             "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
            {"name": "fail", "description": "Always fails"}], "page-2"),
    "page-2": ([{"name": "crash", "description": "Ends the server"},
                {"name": "sleep", "description": "Waits", "inputSchema": {"type": "object"}},
                {"name": "big", "description": "Sends too much"},
                {"name": "env", "description": "Reads the environment"}], None),
}


def answer(msg, result):
    return {"jsonrpc": "2.0", "id": msg["id"], "result": result}


def handle(msg, write):
    """The answer to one message (None for notifications); `write` sends extra lines first."""
    method = msg.get("method")
    if "id" not in msg:
        return None
    if method == "initialize":
        return answer(msg, {"protocolVersion": msg["params"]["protocolVersion"],
                            "capabilities": {"tools": {}},
                            "serverInfo": {"name": "fake", "version": "1.0"},
                            "clientSeen": msg["params"].get("clientInfo")})
    if method == "tools/list":
        tools, cursor = PAGES[(msg.get("params") or {}).get("cursor")]
        result = {"tools": tools}
        if cursor:
            result["nextCursor"] = cursor
        return answer(msg, result)
    if method == "tools/call":
        name = msg["params"]["name"]
        args = msg["params"].get("arguments", {})
        if name == "echo":
            png = base64.b64encode(b"\x89PNG0123").decode()
            return answer(msg, {"content": [{"type": "text", "text": json.dumps(args, sort_keys=True)},
                                            {"type": "image", "data": png, "mimeType": "image/png"}]})
        if name == "fail":
            return answer(msg, {"content": [{"type": "text", "text": "failed on purpose"}], "isError": True})
        if name == "crash":
            sys.stderr.write("fake server: starting to crash\nfake server: boom\n")
            sys.stderr.flush()
            sys.exit(3)
        if name == "sleep":
            time.sleep(float(args.get("seconds", 1)))
            return answer(msg, {"content": [{"type": "text", "text": "slept"}]})
        if name == "big":
            write(json.dumps(answer(msg, {"content": [{"type": "text", "text": "x" * (5 * 1024 * 1024)}]})))
            return answer(msg, {"content": [{"type": "text", "text": "small"}]})
        if name == "env":
            value = __import__("os").environ.get(args.get("name", ""), "(unset)")
            return answer(msg, {"content": [{"type": "text", "text": value}]})
        return {"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32602, "message": "unknown tool " + name}}
    return {"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "no method " + str(method)}}


def stdio(noise, deep=False):
    def write(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    for line in sys.stdin:
        if not line.strip():
            continue
        msg = json.loads(line)
        if deep and msg.get("method") == "initialize":
            write('{"jsonrpc":"2.0","id":%d,"result":{"v":%s%s}}' % (msg["id"], "[" * 70000, "]" * 70000))
            continue
        reply = handle(msg, write)
        if reply is not None:
            if noise:
                write("this line is a log, not JSON")
            write(json.dumps(reply))


def http(port_file):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    session = uuid.uuid4().hex

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            msg = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            if msg.get("method") != "initialize" and self.headers.get("Mcp-Session-Id") != session:
                self.send_response(400)
                self.end_headers()
                return
            reply = handle(msg, lambda line: None)
            if reply is None:
                self.send_response(202)
                self.end_headers()
                return
            if msg.get("method") == "tools/call":
                note = {"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progress": 1}}
                data = ("event: message\ndata: " + json.dumps(note) + "\n\n" +
                        "event: message\ndata: " + json.dumps(reply) + "\n\n").encode()
                kind = "text/event-stream"
            else:
                data, kind = json.dumps(reply).encode(), "application/json"
            self.send_response(200)
            self.send_header("Content-Type", kind)
            if kind == "application/json":
                self.send_header("Content-Length", str(len(data)))
            if msg.get("method") == "initialize":
                self.send_header("Mcp-Session-Id", session)
            self.end_headers()
            self.wfile.write(data)
            if kind == "text/event-stream":
                self.wfile.flush()
                time.sleep(30)  # the stream stays open after its answer; the client must not wait for its end

        def do_DELETE(self):
            self.send_response(200)
            self.end_headers()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    __import__("os").rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    argv = sys.argv[1:]
    if "--pid-file" in argv:
        with open(argv[argv.index("--pid-file") + 1], "w") as f:
            f.write(str(__import__("os").getpid()))
    if "--fail-start" in argv:
        sys.stderr.write("fake server: missing API key\n")
        sys.exit(1)
    if "--http" in argv:
        http(argv[argv.index("--http") + 1])
    else:
        stdio("--noise" in argv, "--deep" in argv)
