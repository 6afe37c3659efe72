-- Tables of the zeph database that the alarm engine and the history logger
-- read and write. Loaded by the tests and by the one-machine system; safe to
-- load again (IF NOT EXISTS everywhere).

CREATE TABLE IF NOT EXISTS alarm_settings (
    id                      serial PRIMARY KEY,
    asset_detail_id         integer NOT NULL,
    primary_asset_detail_id integer NOT NULL,
    direction               boolean NOT NULL DEFAULT true,
    threshold               double precision NOT NULL DEFAULT 0,
    hysteresis              double precision NOT NULL DEFAULT 0,
    latch                   boolean NOT NULL DEFAULT false,
    status_id               integer NOT NULL DEFAULT 1
);

-- One row per configured alarm with its current state.
CREATE TABLE IF NOT EXISTS alarm_snapshot (
    alarm_setting_id        integer PRIMARY KEY,
    asset_detail_id         integer,
    primary_asset_detail_id integer,
    alarm_status            boolean,
    ack_status              boolean,
    ack_user                text,
    ack_time                timestamp,
    ack_comments            text,
    create_time             timestamp,
    reset_time              timestamp
);

CREATE TABLE IF NOT EXISTS alarm_log (
    id               bigserial PRIMARY KEY,
    alarm_setting_id integer NOT NULL,
    alarm_status     boolean,
    create_time      timestamp,
    ack              boolean,
    ack_user         text,
    ack_comments     text
);

CREATE TABLE IF NOT EXISTS history (
    id              bigserial PRIMARY KEY,
    asset_detail_id integer NOT NULL,
    value_double    double precision,
    tag_name        text NOT NULL DEFAULT '',
    gateway_time    timestamp,
    create_time     timestamp
);

-- The web application reads one tag's values over a time range.
CREATE INDEX IF NOT EXISTS history_tag_time_idx ON history (asset_detail_id, gateway_time);
CREATE INDEX IF NOT EXISTS alarm_log_setting_idx ON alarm_log (alarm_setting_id, create_time);

-- Configuration tables: the web application keeps the plant in them, the
-- provisioning tool reads them to build every gateway's driver configuration.

CREATE TABLE IF NOT EXISTS protocols (
    id   serial PRIMARY KEY,
    name text NOT NULL                     -- "MODBUS", "IEC61850", "QEPD"
);

CREATE TABLE IF NOT EXISTS device_types (
    id          serial PRIMARY KEY,
    name        text NOT NULL DEFAULT '',
    protocol_id integer NOT NULL REFERENCES protocols (id)
);

-- Master gateways. config_queue holds the master's own MAC (12 hex digits).
CREATE TABLE IF NOT EXISTS gateways (
    id           serial PRIMARY KEY,
    name         text NOT NULL DEFAULT '',
    ip_address   text NOT NULL,
    config_queue text NOT NULL DEFAULT ''
);

-- One row per driver. login_name carries the driver's port parameters;
-- dev_password names the machine that runs it: "<gw|k730|pd>_<MAC>".
CREATE TABLE IF NOT EXISTS devices (
    id              serial PRIMARY KEY,
    name            text NOT NULL DEFAULT '',
    device_type_id  integer NOT NULL REFERENCES device_types (id),
    login_name      text NOT NULL DEFAULT '',
    dev_password    text NOT NULL DEFAULT '',
    source_type     text NOT NULL DEFAULT 'INPUT',   -- "INPUT" or "OUTPUT"
    monitoring_type text NOT NULL DEFAULT 'ONLINE',
    status_id       integer NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS gateway_device_map (
    id         serial PRIMARY KEY,
    gateway_id integer NOT NULL REFERENCES gateways (id),
    device_id  integer NOT NULL REFERENCES devices (id),
    status_id  integer NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS register_format (
    id          serial PRIMARY KEY,
    format_code integer NOT NULL
);

-- The points a device type offers: register and function code for Modbus,
-- the value reference (devicechannel) for IEC 61850.
CREATE TABLE IF NOT EXISTS device_type_details (
    id                 serial PRIMARY KEY,
    device_type_id     integer REFERENCES device_types (id),
    register           integer NOT NULL DEFAULT 0,
    function_code      integer NOT NULL DEFAULT 3,
    register_format_id integer NOT NULL REFERENCES register_format (id),
    devicechannel      text NOT NULL DEFAULT ''
);

-- A point of one device: poll interval code (1 fast, anything else slow) and deadband.
CREATE TABLE IF NOT EXISTS device_details (
    id                    serial PRIMARY KEY,
    device_id             integer NOT NULL REFERENCES devices (id),
    device_type_detail_id integer NOT NULL REFERENCES device_type_details (id),
    poll_interval         integer,
    deadband              text NOT NULL DEFAULT '0'
);

-- Tags (assets) as the web application shows them; history and alarms refer to their ids.
CREATE TABLE IF NOT EXISTS asset_details (
    id        serial PRIMARY KEY,
    tag_name  text NOT NULL,
    status_id integer NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS device_asset_map (
    id               serial PRIMARY KEY,
    device_detail_id integer NOT NULL REFERENCES device_details (id),
    asset_detail_id  integer NOT NULL REFERENCES asset_details (id),
    status_id        integer NOT NULL DEFAULT 1
);
