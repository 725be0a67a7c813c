DROP TABLE album_artists, track_artists, track_genres, genres;

ALTER TABLE tracks
    DROP COLUMN artist_display,
    DROP COLUMN sort_title,
    DROP COLUMN track_total,
    DROP COLUMN disc_total,
    DROP COLUMN disc_subtitle,
    DROP COLUMN release_track_mbid,
    DROP COLUMN isrc,
    DROP COLUMN bpm,
    DROP COLUMN comment,
    DROP COLUMN lyrics,
    DROP COLUMN replay_gain_track_gain,
    DROP COLUMN replay_gain_track_peak,
    DROP COLUMN replay_gain_album_gain,
    DROP COLUMN replay_gain_album_peak,
    DROP COLUMN sample_rate,
    DROP COLUMN bit_depth,
    DROP COLUMN channels,
    DROP COLUMN content_type;

ALTER TABLE albums
    DROP COLUMN artist_display,
    DROP COLUMN compilation,
    DROP COLUMN original_date,
    DROP COLUMN release_types,
    DROP COLUMN record_labels,
    DROP COLUMN release_group_mbid,
    DROP COLUMN scanner_version;

-- Fails when rows now share an identifier: those must be told apart first.
DROP INDEX tracks_mbid, albums_mbid, artists_mbid;
CREATE UNIQUE INDEX tracks_mbid_unique ON tracks (mbid) WHERE mbid IS NOT NULL;
CREATE UNIQUE INDEX albums_mbid_unique ON albums (mbid) WHERE mbid IS NOT NULL;
CREATE UNIQUE INDEX artists_mbid_unique ON artists (mbid) WHERE mbid IS NOT NULL;
