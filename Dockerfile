# btxgate in a container: built on Debian 12, run on Debian 12 slim as an unprivileged user.
#   docker build -t btxgate .
#   docker run --rm -p 3000:3000 -p 9000:9000 btxgate
# Port 3000 serves the exports, port 9000 the metrics and health listener (/metrics, /healthz, /readyz).
# Settings are environment variables (docker run -e BTXGATE_...=...); see docs/operating.md. Several instances
# share each portal's request bucket through Redis:
#   docker run -e BTXGATE_REST_PACING=bucket -e BTXGATE_REDIS_URL=redis://:PASSWORD@redis:6379/0 ... btxgate
# (BTXGATE_REDIS_TIMEOUT_MS, default 100: a slower answer is paced by the instance alone).
FROM debian:12 AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      g++ cmake ninja-build pkg-config python3 libboost1.81-dev libcurl4-openssl-dev libsimdjson-dev \
      libgtest-dev libsystemd-dev zlib1g-dev libisal-dev libhiredis-dev ca-certificates \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
 && cmake --build /build --target btxgate \
 && strip /build/btxgate

FROM debian:12-slim
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libcurl4 libsimdjson14 libsystemd0 libisal2 libhiredis0.14 ca-certificates \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --uid 10001 --no-create-home --shell /usr/sbin/nologin btxgate
COPY --from=build /build/btxgate /usr/local/bin/btxgate
USER btxgate
ENV PORT=3000
# The metrics and health listener binds 127.0.0.1 outside a container; here that would leave /metrics out of
# reach of everything but the container itself, so it binds every IPv4 address of the container's own
# network. Publish port 9000 only to the monitoring network (or leave it unpublished: the health check
# below runs inside the container).
ENV BTXGATE_ADMIN_PORT=9000 BTXGATE_ADMIN_ADDRESS=0.0.0.0
EXPOSE 3000 9000
# The image has no HTTP client: bash's own /dev/tcp asks /healthz, and a status line other than 200, a
# refused connection or no answer within the time-out marks the container unhealthy.
HEALTHCHECK --interval=30s --timeout=5s --start-period=10s --retries=3 CMD \
  bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$BTXGATE_ADMIN_PORT" && \
    printf "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" >&3 && \
    head -n 1 <&3 | grep -q "^HTTP/1.1 200 "'
# The graceful stop: running exports may finish for BTXGATE_SHUTDOWN_GRACE_MS (give `docker stop -t` as
# much); a second signal ends at once.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/btxgate"]
