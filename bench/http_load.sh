# Shared by the HTTP load benches (bench_rpc.sh, bench_explorer.sh): sourced, not run.
# The caller sets `work` (its scratch folder) and `pids` (processes to stop) before
# http_load_prepare, and serves its static bytes from $work/www through http_load_nginx.

# Fails (exit 2) unless wrk and nginx are installed; sets nginx_bin.
http_load_need_tools() {
  local need=()
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
  if [ ${#need[@]} -gt 0 ]; then
    echo "$1 needs ${need[*]}; on Debian: apt-get install ${need[*]}" >&2
    exit 2
  fi
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
}

# Stops every process in `pids` and removes `work` when the script ends.
http_load_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx serving $work/www on 127.0.0.1:PORT without keep-alive, until the script ends; waits
# until PROBE (a path) answers.
http_load_nginx() {
  local port=$1 probe=$2
  mkdir -p "$work/www" "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<NGINX
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type application/json;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
NGINX
  "$nginx_bin" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  pids+=($!)
  for _ in $(seq 1 600); do
    curl -sf "http://127.0.0.1:$port$probe" >/dev/null 2>&1 && break
    sleep 0.1
  done
  cat "$work/nginx/error.log" >&2 || true
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", a / b}'; }
