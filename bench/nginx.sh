# nginx on a free loopback port, for the benchmarks that download (sourced by
# bench/run_*.sh):
#   qx_bench_nginx_start ROOT WORK   serves ROOT at http://127.0.0.1:$QX_NGINX_PORT/,
#                                    its configuration and logs in WORK
#   qx_bench_nginx_stop              ends it (also safe when none runs)
# Needs nginx, curl and python3 (for the free port).

qx_bench_nginx_start() {
  local root=$1 work=$2 nginx _
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx" ] || { echo "missing nginx" >&2; return 2; }
  mkdir -p "$work/logs" "$work/tmp"
  QX_NGINX_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user root;"
  cat >"$work/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$QX_NGINX_PORT; root $root; }
}
CONF
  "$nginx" -p "$work" -c "$work/nginx.conf" 2>"$work/logs/start.log" &
  QX_NGINX_PID=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$QX_NGINX_PORT/" && return 0
    sleep 0.05
  done
  cat "$work/logs/start.log" >&2
  echo "nginx did not start" >&2
  return 1
}

qx_bench_nginx_stop() {
  if [ -n "${QX_NGINX_PID:-}" ]; then
    kill "$QX_NGINX_PID" 2>/dev/null || true
    wait "$QX_NGINX_PID" 2>/dev/null || true
    QX_NGINX_PID=
  fi
}
