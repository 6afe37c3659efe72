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
