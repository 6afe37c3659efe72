-- Alarm settings of the one-machine example, for the tags of
-- editable/trafo-poll.csv (asset_detail_id = tag id). The alarm engine reads
-- the rows with status_id = 1 once at start. Loading this file again resets
-- the example's rows to these values. scripts/run copies it once to
-- run/alarm-settings.sql, your copy to edit, and loads that copy at start
-- when it changed since its last load.
--
--   direction true: active at or above the threshold, cleared below
--   threshold - hysteresis; false: active at or below, cleared above
--   threshold + hysteresis. latch: stays active until acknowledged.
INSERT INTO alarm_settings
    (id, asset_detail_id, primary_asset_detail_id, direction, threshold, hysteresis, latch, status_id)
VALUES
    -- Top-oil temperature high: the simulation passes 85.0 degC about once a minute.
    (1, 1001, 1001, true,  85.0,  2.0, false, 1),
    -- Winding hot-spot temperature high: near the top of its 140 s cycle.
    (2, 1002, 1002, true,  93.0,  1.0, false, 1),
    -- Ambient temperature low (frost).
    (3, 1003, 1003, false, -2.0,  1.0, false, 1),
    -- HV bushing C1 capacitance drift: latched until acknowledged.
    (4, 1007, 1007, true,  454.8, 0.2, true,  1),
    -- Moisture in oil high.
    (5, 1009, 1009, true,  19.0,  1.0, false, 1)
ON CONFLICT (id) DO UPDATE SET
    asset_detail_id = EXCLUDED.asset_detail_id,
    primary_asset_detail_id = EXCLUDED.primary_asset_detail_id,
    direction = EXCLUDED.direction,
    threshold = EXCLUDED.threshold,
    hysteresis = EXCLUDED.hysteresis,
    latch = EXCLUDED.latch,
    status_id = EXCLUDED.status_id;
-- Later rows added by hand must not collide with the ids above.
SELECT setval(pg_get_serial_sequence('alarm_settings', 'id'),
              GREATEST((SELECT max(id) FROM alarm_settings), 1));
