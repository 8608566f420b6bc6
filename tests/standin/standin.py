#!/usr/bin/env python3
"""Loopback stand-in for the maker's web service, used by the tests.

Start:
    python3 standin.py [--port-file FILE] [--files DIR] [--tls DIR] [--watch-parent] [--verbose]
Listens on 127.0.0.1 on a port chosen by the system; the port is written to FILE (atomically)
and printed as one line on standard output. --watch-parent ends the server when the process that
started it is gone, so a crashed test leaves nothing behind. --tls also serves everything over
https on a second port, written to DIR/port before FILE, with a certificate for 127.0.0.1 made at
start in DIR/cert.pem (its own issuer: trusting the file trusts the server).

Service endpoints and their default replies (every reply carries CORS headers and closes its
connection, so a client that reuses connections cannot retry a dropped request unnoticed; OPTIONS
on any path answers a preflight with 204):
    POST   /api/v1/dictate       {"raw_text": "hello world", "final_text": "Hello world.",
                                  "language": "en"}
    POST   /api/v1/polish        {"text": "PASS"} when the text starts with "Text A (original): ",
                                 else {"text": <the text sent>}
    GET    /auth/token           {"status": "ok", "token": "standin-token",
                                  "email": "tester@example.com", "name": "Test User",
                                  "image_url": ""}
    GET    /api/v1/user/status   {"plan": "free", "config": {}}
    GET    /api/v1/config        {}
    GET    /api/v1/vocab         {"replacements": [{id, from, to}...], "terms": [{id, word}...]}
    POST   /api/v1/vocab         {"kind": "replacement", "from", "to"} or {"kind": "term", "from"}
                                 -> {"id": N}; a bad item -> 400 {"error": ...}
    DELETE /api/v1/vocab/<id>    {"ok": true}; unknown id -> 404 {"error": ...}
                                 (the dictionary lives in memory until a reset)
    GET    /version.json         {"version": "1.0.19", "notes": "", "pub_date": ...,
                                  "url": "<base>/files/murmelix-update", "signature": ""}
    GET    /files/<name>         a registered file, else DIR/<name>; Content-Length, Accept-Ranges,
                                 one range of "Range: bytes=a-b" (206, or 416 when unsatisfiable)
    anything else                404 {"error": "not found"}

Scripted replies: a queue per endpoint, used in order, then back to the default. An endpoint is
"/path" or "METHOD /path"; a request uses the queue of its own path, else of the nearest parent
path (DELETE /api/v1/vocab/7 uses "/api/v1/vocab"), the method-qualified queue first. Preflights
(OPTIONS) use only queues named "OPTIONS /path". Any path can be scripted, /files/<name> included
(a 302 with a Location header makes a redirect). A reply is an object with:
    status       HTTP status (default 200)
    headers      {name: value}; replaces the default header of that name, null removes it
    body         a text (sent as is, text/plain) or any other JSON value (sent as JSON)
    body_base64  raw body bytes instead of "body" (application/octet-stream)
    delay_ms     wait this long before answering (also before dropping)
    drop         true: close the connection without answering
    hold_ms      after answering, keep the connection open and send nothing for this long, then
                 close it (with a Content-Length larger than the body: a reply that stalls)
    repeat       use this reply N times (default 1); -1 keeps it for good
A reply with neither "status" nor a body answers with the endpoint's default (after its delay).

Proxy tunnels: a CONNECT request (the stand-in as an https proxy, for example through https_proxy)
is recorded with method "CONNECT" and the requested "host:port" as its path, and answered by the
queue of "CONNECT /" only (no script: 405). A 2xx reply opens the tunnel with a bare head, then
closes it at once, or after "hold_ms" of silence; nothing is relayed. "drop" closes without an
answer; another status is sent as a reply of its own.

Control API (never recorded):
    GET  /__control/ping                      {"ok": true, "port": N}
    POST /__control/script                    {"endpoint": E, "replies": [...], "append": false}
                                              replaces (or extends) the queue of E
    GET  /__control/requests[?path=P&method=M] the recorded requests, oldest first; P matches the
                                              path itself and the paths below it
    POST /__control/reset                     forgets queues, requests, registered files, dictionary
    POST /__control/files                     {"name": N, one of "base64"/"text"/"path" (optional
                                              for a file of DIR), "content_type", "chunk_size"
                                              (default 65536), "chunk_delay_ms" (pause before each
                                              chunk after the first), "no_length" (chunked, no
                                              Content-Length), "drop_after" (close after this many
                                              body bytes), "hold_after" (after this many body
                                              bytes, wait for a release)}
    POST /__control/release                   {"name": N}: a file held by "hold_after" sends the
                                              rest (a reset releases every file too)

A recorded request: seq, t_ms (milliseconds since the server started), method, path, query
({name: value}), raw_query, headers ({lower-case name: value}), body_size, body_text (UTF-8,
invalid bytes replaced), body_base64, json (the parsed body when the Content-Type says JSON and
it parses, else null), parts (multipart/form-data only: [{name, filename, content_type, size,
base64, text}]; filename and content_type are null when absent, text is null when the bytes are
not UTF-8), reply (the status sent, "dropped", or null while the answer is pending).
"""

import argparse
import base64
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
from collections import deque
from email.message import Message
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, unquote, urlsplit

REPLY_KEYS = {"status", "headers", "body", "body_base64", "delay_ms", "drop", "hold_ms", "repeat"}
FILE_KEYS = {"name", "base64", "text", "path", "content_type", "chunk_size", "chunk_delay_ms",
             "no_length", "drop_after", "hold_after"}
METHODS = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "CONNECT"}
CONNECTION_ERRORS = (BrokenPipeError, ConnectionResetError, ConnectionAbortedError, TimeoutError,
                     ssl.SSLError)


class ControlError(Exception):
    pass


def parse_endpoint(text):
    if not isinstance(text, str):
        raise ControlError("endpoint must be a text")
    method, _, path = text.strip().rpartition(" ")
    method = method.strip().upper() or None
    if method is not None and method not in METHODS:
        raise ControlError(f"unknown method in endpoint: {text}")
    if not path.startswith("/") or path.startswith("/__control"):
        raise ControlError(f"endpoint must be a path: {text}")
    return (method, path.rstrip("/") or "/")


def check_reply(reply):
    if not isinstance(reply, dict):
        raise ControlError("every reply must be an object")
    unknown = set(reply) - REPLY_KEYS
    if unknown:
        raise ControlError(f"unknown reply keys: {sorted(unknown)}")
    if "body_base64" in reply:
        base64.b64decode(reply["body_base64"], validate=True)
    if not isinstance(reply.get("status", 200), int) or not 100 <= reply.get("status", 200) <= 999:
        raise ControlError("status must be a number from 100 to 999")
    if not isinstance(reply.get("headers", {}), dict):
        raise ControlError("headers must be an object")
    check_number(reply, "delay_ms")
    check_number(reply, "hold_ms")
    repeat = reply.get("repeat", 1)
    if not isinstance(repeat, int) or repeat == 0 or repeat < -1:
        raise ControlError("repeat must be a positive count or -1")
    return reply


def check_number(options, key, least=0):
    value = options.get(key, least)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < least:
        raise ControlError(f"{key} must be a number of at least {least}")


def bare_name(name):
    return (isinstance(name, str) and name not in ("", ".", "..") and "/" not in name
            and "\\" not in name and "\0" not in name)


class State:
    def __init__(self, files_dir):
        self.lock = threading.Lock()
        self.files_dir = files_dir
        self.started = time.monotonic()
        self.port = 0
        self.reset()

    def reset(self):
        with self.lock:
            for entry in getattr(self, "files", {}).values():
                entry["release"].set()
            self.queues = {}
            self.requests = []
            self.files = {}
            self.vocab = {"replacements": [], "terms": []}
            self.next_vocab_id = 1

    # --- scripts

    def script(self, endpoint, replies, append):
        key = parse_endpoint(endpoint)
        if not isinstance(replies, list):
            raise ControlError("replies must be a list")
        entries = [[check_reply(r), r.get("repeat", 1)] for r in replies]
        with self.lock:
            queue = self.queues.setdefault(key, deque())
            if not append:
                queue.clear()
            queue.extend(entries)

    def next_reply(self, method, path):
        if method == "CONNECT":
            keys = [("CONNECT", "/")]
        elif method == "OPTIONS":
            keys = [("OPTIONS", p) for p in parent_paths(path)]
        else:
            keys = [k for p in parent_paths(path) for k in ((method, p), (None, p))]
        with self.lock:
            for key in keys:
                queue = self.queues.get(key)
                if queue:
                    entry = queue[0]
                    if entry[1] > 0:
                        entry[1] -= 1
                        if entry[1] == 0:
                            queue.popleft()
                    return entry[0]
        return None

    # --- requests

    def record(self, rec):
        with self.lock:
            rec["seq"] = len(self.requests) + 1
            rec["t_ms"] = round((time.monotonic() - self.started) * 1000.0, 3)
            self.requests.append(rec)

    def set_reply(self, rec, reply):
        with self.lock:
            rec["reply"] = reply

    def list_requests(self, path, method):
        with self.lock:
            out = []
            for r in self.requests:
                if path and not (r["path"] == path or r["path"].startswith(path.rstrip("/") + "/")):
                    continue
                if method and r["method"] != method.upper():
                    continue
                out.append(r)
            return json.dumps(out)

    # --- files

    def add_file(self, options):
        if not isinstance(options, dict):
            raise ControlError("file must be an object")
        unknown = set(options) - FILE_KEYS
        if unknown:
            raise ControlError(f"unknown file keys: {sorted(unknown)}")
        name = options.get("name")
        if not bare_name(name):
            raise ControlError("name must be a bare file name")
        entry = {k: options[k] for k in ("content_type", "chunk_size", "chunk_delay_ms", "no_length",
                                      "drop_after", "hold_after") if k in options}
        check_number(options, "chunk_size", 1)
        check_number(options, "chunk_delay_ms")
        check_number(options, "drop_after")
        check_number(options, "hold_after")
        entry["release"] = threading.Event()
        if "base64" in options:
            entry["data"] = base64.b64decode(options["base64"], validate=True)
        elif "text" in options:
            entry["data"] = str(options["text"]).encode("utf-8")
        elif "path" in options:
            if not os.path.isfile(options["path"]):
                raise ControlError(f"no such file: {options['path']}")
            entry["path"] = options["path"]
        else:
            path = self.dir_file(name)
            if path is None:
                raise ControlError(f"no content given and no file {name} in the files folder")
            entry["path"] = path
        with self.lock:
            old = self.files.get(name)
            if old is not None:
                old["release"].set()
            self.files[name] = entry

    def release_file(self, name):
        with self.lock:
            entry = self.files.get(name)
        if entry is None:
            raise ControlError(f"no file {name}")
        entry["release"].set()

    def dir_file(self, name):
        if not self.files_dir or not bare_name(name):
            return None
        path = os.path.join(self.files_dir, name)
        return path if os.path.isfile(path) else None

    def find_file(self, name):
        with self.lock:
            entry = self.files.get(name)
        if entry is not None:
            return dict(entry)
        path = self.dir_file(name)
        return {"path": path} if path else None

    # --- the dictionary

    def vocab_list(self):
        with self.lock:
            return json.loads(json.dumps(self.vocab))

    def vocab_add(self, item):
        if not isinstance(item, dict):
            return 400, {"error": "Invalid item"}
        kind, word = item.get("kind"), item.get("from")
        if not isinstance(word, str) or not word.strip():
            return 400, {"error": "Missing word"}
        with self.lock:
            vid = self.next_vocab_id
            if kind == "replacement":
                to = item.get("to")
                if not isinstance(to, str) or not to.strip():
                    return 400, {"error": "Missing replacement"}
                self.vocab["replacements"].append({"id": vid, "from": word, "to": to})
            elif kind == "term":
                self.vocab["terms"].append({"id": vid, "word": word})
            else:
                return 400, {"error": "Unknown kind"}
            self.next_vocab_id += 1
        return 200, {"id": vid}

    def vocab_delete(self, text):
        with self.lock:
            for key in ("replacements", "terms"):
                items = self.vocab[key]
                for i, item in enumerate(items):
                    if str(item["id"]) == text:
                        del items[i]
                        return 200, {"ok": True}
        return 404, {"error": "Item not found"}


def parent_paths(path):
    """The path itself, then each parent path, nearest first (never "/")."""
    out = []
    p = path.rstrip("/") or "/"
    while p and p != "/":
        out.append(p)
        p = p.rsplit("/", 1)[0]
    return out or ["/"]


def header_param(value, header, param):
    m = Message()
    m[header] = value
    got = m.get_param(param, header=header)
    if isinstance(got, tuple):  # RFC 2231 form
        got = str(got[2])
    return got


def parse_multipart(body, content_type):
    boundary = header_param(content_type, "content-type", "boundary")
    if not boundary:
        return None
    delim = b"--" + boundary.encode("latin-1")
    parts = []
    pos = body.find(delim)
    if pos < 0:
        return None
    pos += len(delim)
    while True:
        if body[pos:pos + 2] == b"--":
            break
        if body[pos:pos + 2] == b"\r\n":
            pos += 2
        head_end = body.find(b"\r\n\r\n", pos)
        if head_end < 0:
            break
        headers = {}
        for line in body[pos:head_end].decode("utf-8", "replace").split("\r\n"):
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        start = head_end + 4
        end = body.find(b"\r\n" + delim, start)
        if end < 0:
            break
        data = body[start:end]
        disposition = headers.get("content-disposition", "")
        part = {
            "name": header_param(disposition, "content-disposition", "name"),
            "filename": header_param(disposition, "content-disposition", "filename"),
            "content_type": headers.get("content-type"),
            "size": len(data),
            "base64": base64.b64encode(data).decode("ascii"),
        }
        try:
            part["text"] = data.decode("utf-8")
        except UnicodeDecodeError:
            part["text"] = None
        parts.append(part)
        pos = end + 2 + len(delim)
    return parts


def parse_range(value, size):
    """(start, end) inclusive, "unsatisfiable", or None to send the whole file."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", value or "")
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        n = int(m.group(2))
        if n == 0 or size == 0:
            return "unsatisfiable"
        return (max(0, size - n), size - 1)
    start = int(m.group(1))
    end = int(m.group(2)) if m.group(2) else size - 1
    if start >= size or end < start:
        return "unsatisfiable"
    return (start, min(end, size - 1))


def default_polish(rec):
    body = rec.get("json")
    text = body.get("text") if isinstance(body, dict) else None
    if not isinstance(text, str):
        return 400, {"error": "Missing text"}
    if text.startswith("Text A (original): "):
        return 200, {"text": "PASS"}
    return 200, {"text": text}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin/1"

    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()  # here, not in the accepting thread
        super().setup()

    @property
    def state(self):
        return self.server.state

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("[standin] " + (fmt % args) + "\n")

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    def do_CONNECT(self):
        rec = self.make_record(self.path, "", b"")
        self.state.record(rec)
        reply = self.state.next_reply("CONNECT", self.path)
        if reply is None:
            self.state.set_reply(rec, 405)
            return self.send_json(405, {"error": "not a proxy"})
        time.sleep(float(reply.get("delay_ms", 0)) / 1000.0)
        if reply.get("drop"):
            self.state.set_reply(rec, "dropped")
            return self.drop()
        status = int(reply.get("status", 200))
        self.state.set_reply(rec, status)
        if not 200 <= status <= 299:
            return self.send_scripted(status, reply)
        # The tunnel's head carries no body and no length.
        self.close_connection = True
        self.wfile.write(b"HTTP/1.1 %d Connection established\r\n\r\n" % status)
        self.wfile.flush()
        self.hold(reply)
        self.drop()

    def hold(self, reply):
        time.sleep(float(reply.get("hold_ms", 0)) / 1000.0)

    # --- reading

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = bytearray()
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def make_record(self, path, query, body):
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = headers[key] + ", " + value if key in headers else value
        ctype = headers.get("content-type", "")
        rec = {
            "method": self.command, "path": path, "query": dict(parse_qsl(query, True)),
            "raw_query": query, "headers": headers, "body_size": len(body),
            "body_text": body.decode("utf-8", "replace"),
            "body_base64": base64.b64encode(body).decode("ascii"), "json": None, "reply": None,
        }
        if "json" in ctype.lower():
            try:
                rec["json"] = json.loads(body.decode("utf-8"))
            except ValueError:
                pass
        if ctype.lower().startswith("multipart/form-data"):
            rec["parts"] = parse_multipart(body, ctype)
        return rec

    # --- answering

    def cors_headers(self):
        origin = self.headers.get("Origin")
        # One request per connection: a client that reuses a connection would quietly retry
        # a request whose connection we drop, and the test would never see the drop.
        self.close_connection = True
        return {
            "connection": ("Connection", "close"),
            "access-control-allow-origin": ("Access-Control-Allow-Origin", origin or "*"),
            "vary": ("Vary", "Origin"),
            "access-control-expose-headers": ("Access-Control-Expose-Headers",
                                              "Content-Length, Content-Range"),
        }

    def send(self, status, body=b"", content_type=None, headers=None, extra=None):
        """Sends one whole reply; `extra` are the script's headers (null removes one)."""
        merged = self.cors_headers()
        if content_type:
            merged["content-type"] = ("Content-Type", content_type)
        merged.update({k.lower(): (k, v) for k, v in (headers or {}).items()})
        for name, value in (extra or {}).items():
            if value is None:
                merged.pop(name.lower(), None)
            else:
                merged[name.lower()] = (name, str(value))
        self.send_response(status)
        for name, value in merged.values():
            self.send_header(name, value)
        if "content-length" not in merged:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def send_json(self, status, obj, extra=None):
        self.send(status, json.dumps(obj).encode("utf-8"), "application/json", extra=extra)

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def dispatch(self):
        # The request line as sent: http.server collapses a leading "//" in self.path.
        parts = self.requestline.split()
        raw = parts[1] if len(parts) >= 2 and parts[1].startswith("/") else self.path
        url = urlsplit("http://standin" + raw)
        path = unquote(url.path)
        try:
            body = self.read_body()
        except (ValueError, OSError):
            self.send_json(400, {"error": "unreadable body"})
            self.close_connection = True
            return
        if path.startswith("/__control/") or path == "/__control":
            return self.control(path, url.query, body)
        rec = self.make_record(path, url.query, body)
        self.state.record(rec)
        reply = self.state.next_reply(self.command, path)
        if reply is not None:
            time.sleep(float(reply.get("delay_ms", 0)) / 1000.0)
            if reply.get("drop"):
                self.state.set_reply(rec, "dropped")
                return self.drop()
            if "status" in reply or "body" in reply or "body_base64" in reply:
                status = int(reply.get("status", 200))
                self.state.set_reply(rec, status)
                self.send_scripted(status, reply)
                if reply.get("hold_ms"):
                    self.wfile.flush()
                    self.hold(reply)
                    self.drop()
                return
        self.answer_default(path, rec)

    def send_scripted(self, status, reply):
        if "body_base64" in reply:
            body, ctype = base64.b64decode(reply["body_base64"]), "application/octet-stream"
        elif "body" not in reply:
            body, ctype = b"", None
        elif isinstance(reply["body"], str):
            body, ctype = reply["body"].encode("utf-8"), "text/plain; charset=utf-8"
        else:
            body, ctype = json.dumps(reply["body"]).encode("utf-8"), "application/json"
        self.send(status, body, ctype, extra=reply.get("headers"))

    def answer_default(self, path, rec):
        method = self.command
        status, obj = 404, {"error": "not found"}
        if method == "OPTIONS":
            self.state.set_reply(rec, 204)
            return self.preflight()
        if path.startswith("/files/") and method in ("GET", "HEAD"):
            return self.serve_file(path[len("/files/"):], rec)
        if (method, path) == ("POST", "/api/v1/dictate"):
            status, obj = 200, {"raw_text": "hello world", "final_text": "Hello world.",
                                "language": "en"}
        elif (method, path) == ("POST", "/api/v1/polish"):
            status, obj = default_polish(rec)
        elif (method, path) == ("GET", "/auth/token"):
            status, obj = 200, {"status": "ok", "token": "standin-token",
                                "email": "tester@example.com", "name": "Test User",
                                "image_url": ""}
        elif (method, path) == ("GET", "/api/v1/user/status"):
            status, obj = 200, {"plan": "free", "config": {}}
        elif (method, path) == ("GET", "/api/v1/config"):
            status, obj = 200, {}
        elif (method, path) == ("GET", "/api/v1/vocab"):
            status, obj = 200, self.state.vocab_list()
        elif (method, path) == ("POST", "/api/v1/vocab"):
            status, obj = self.state.vocab_add(rec["json"])
        elif method == "DELETE" and path.startswith("/api/v1/vocab/"):
            status, obj = self.state.vocab_delete(path[len("/api/v1/vocab/"):])
        elif method == "GET" and path == "/version.json":
            status, obj = 200, {
                "version": "1.0.19", "notes": "", "pub_date": "2026-12-01T00:00:00Z",
                "url": f"http://127.0.0.1:{self.state.port}/files/murmelix-update",
                "signature": ""}
        self.state.set_reply(rec, status)
        self.send_json(status, obj)

    def preflight(self):
        headers = {
            "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
            "Access-Control-Allow-Headers": self.headers.get("Access-Control-Request-Headers")
            or "Authorization, Content-Type",
            "Access-Control-Max-Age": "600",
        }
        if self.headers.get("Access-Control-Request-Private-Network", "").lower() == "true":
            headers["Access-Control-Allow-Private-Network"] = "true"
        self.send(204, headers=headers)

    def serve_file(self, name, rec):
        entry = self.state.find_file(name)
        if entry is None:
            self.state.set_reply(rec, 404)
            return self.send_json(404, {"error": "not found"})
        data = entry.get("data")
        size = len(data) if data is not None else os.path.getsize(entry["path"])
        start, end, status = 0, size - 1, 200
        rng = parse_range(self.headers.get("Range"), size) if self.headers.get("Range") else None
        if rng == "unsatisfiable":
            self.state.set_reply(rec, 416)
            return self.send(416, headers={"Content-Range": f"bytes */{size}"})
        if rng is not None:
            start, end, status = rng[0], rng[1], 206
        length = end - start + 1 if size else 0
        no_length = bool(entry.get("no_length"))
        self.send_response(status)
        for k, (n, v) in self.cors_headers().items():
            self.send_header(n, v)
        self.send_header("Content-Type", entry.get("content_type", "application/octet-stream"))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        if no_length:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self.state.set_reply(rec, status)
        if self.command == "HEAD":
            return
        chunk = int(entry.get("chunk_size", 65536))
        delay = float(entry.get("chunk_delay_ms", 0)) / 1000.0
        drop_after = entry.get("drop_after")
        hold_after = entry.get("hold_after")
        sent = 0
        src = open(entry["path"], "rb") if data is None else None
        try:
            if src:
                src.seek(start)
            while sent < length:
                if hold_after is not None and sent >= int(hold_after):
                    entry["release"].wait()
                    hold_after = None
                n = min(chunk, length - sent)
                if hold_after is not None:
                    n = min(n, int(hold_after) - sent)
                if drop_after is not None and sent + n > int(drop_after):
                    n = int(drop_after) - sent
                    if n > 0:
                        self.write_chunk(self.read_at(data, src, start + sent, n), no_length)
                    return self.drop()
                if sent and delay:
                    time.sleep(delay)
                self.write_chunk(self.read_at(data, src, start + sent, n), no_length)
                sent += n
            if no_length:
                self.wfile.write(b"0\r\n\r\n")
        finally:
            if src:
                src.close()

    @staticmethod
    def read_at(data, src, offset, n):
        return data[offset:offset + n] if data is not None else src.read(n)

    def write_chunk(self, piece, chunked):
        if chunked:
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)

    # --- control

    def control(self, path, query, body):
        if self.command == "OPTIONS":
            return self.preflight()
        try:
            args = json.loads(body.decode("utf-8")) if body.strip() else {}
            if path == "/__control/ping":
                return self.send_json(200, {"ok": True, "port": self.state.port})
            if path == "/__control/requests" and self.command == "GET":
                q = dict(parse_qsl(query))
                out = self.state.list_requests(q.get("path"), q.get("method")).encode("utf-8")
                return self.send(200, out, "application/json")
            if self.command != "POST":
                raise ControlError(f"unknown control call: {self.command} {path}")
            if path == "/__control/script":
                if not isinstance(args, dict):
                    raise ControlError("expected an object")
                self.state.script(args.get("endpoint"), args.get("replies"),
                                  bool(args.get("append")))
            elif path == "/__control/reset":
                self.state.reset()
            elif path == "/__control/files":
                self.state.add_file(args)
            elif path == "/__control/release":
                if not isinstance(args, dict):
                    raise ControlError("expected an object")
                self.state.release_file(args.get("name"))
            else:
                raise ControlError(f"unknown control call: {self.command} {path}")
            self.send_json(200, {"ok": True})
        except (ControlError, ValueError, TypeError) as e:
            self.send_json(400, {"error": str(e)})


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], CONNECTION_ERRORS):
            super().handle_error(request, client_address)


class TlsServer(Server):
    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, address = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), address


def start_tls(plain, folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = TlsServer(("127.0.0.1", 0), Handler, context)
    server.verbose = plain.verbose
    server.state = plain.state  # one set of scripts, files and records for both
    threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = os.path.join(folder, "port.tmp")
    with open(tmp, "w") as f:
        f.write(f"{server.server_address[1]}\n")
    os.replace(tmp, os.path.join(folder, "port"))


def watch_parent(parent):
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            os._exit(0)


def main():
    ap = argparse.ArgumentParser(description="Loopback stand-in for the web service")
    ap.add_argument("--port-file")
    ap.add_argument("--files")
    ap.add_argument("--tls")
    ap.add_argument("--watch-parent", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.verbose = args.verbose
    server.state = State(args.files)
    server.state.port = server.server_address[1]
    if args.watch_parent:
        threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    if args.tls:
        start_tls(server, args.tls)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{server.state.port}\n")
        os.replace(tmp, args.port_file)
    print(server.state.port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
