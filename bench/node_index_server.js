// The comparison server for bench/http.sh: the same index body, nothing else.
const http = require('http');
const body = JSON.stringify({
  meta: { code: 200, status: 'Success', message: 'Welcome to lodgeway', is_paginated: false },
  pagination: [],
  data: null,
});
http
  .createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  })
  .listen(Number(process.argv[2] || 18081), '127.0.0.1');
