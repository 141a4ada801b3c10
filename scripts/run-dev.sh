#!/usr/bin/env bash
# Installs what is missing, builds, starts the local platform stand-in
# (discovery on 127.0.0.1:6011, storage on 127.0.0.1:6012 serving dev/samples)
# and a private RabbitMQ node for the log records, and runs `file-xml run` on
# 127.0.0.1:6060 with dev/config.json. Ctrl-C stops the service first (it
# deregisters from the stand-in and sends its last records to the node), then
# the stand-in and the node.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
. scripts/ccache-env.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${ccache_args[@]}" >/dev/null
cmake --build build --target file-xml file-xml-platform -j "$(nproc)"

# A private broker node for the log records, with a user of its own whose
# password is made up now and handed over in the environment only.
broker=$(scripts/rabbitmq-node.sh start)
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
scripts/rabbitmq-node.sh ctl "$broker" add_user file-xml "$password" >/dev/null
scripts/rabbitmq-node.sh ctl "$broker" set_permissions -p / file-xml '.*' '.*' '.*' >/dev/null

# In a session of its own, like the node: Ctrl-C at the terminal reaches the
# service alone, which still needs the stand-in to deregister.
setsid build/file-xml-platform --host 127.0.0.1 --discovery-port 6011 --storage-port 6012 --files dev/samples &
platform=$!
trap 'kill $platform 2>/dev/null || true; scripts/rabbitmq-node.sh stop "$broker"' EXIT

ZENTROVA_PLUGIN_XML_RABBIT_MQ_HOST=${broker%:*} \
ZENTROVA_PLUGIN_XML_RABBIT_MQ_PORT=${broker##*:} \
ZENTROVA_PLUGIN_XML_RABBIT_MQ_USER=file-xml \
ZENTROVA_PLUGIN_XML_RABBIT_MQ_PASSWORD=$password \
  build/file-xml --config dev/config.json run
