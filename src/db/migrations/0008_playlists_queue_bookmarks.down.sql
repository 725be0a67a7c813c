DROP TABLE bookmarks;
DROP TABLE play_queue_entries;
DROP TABLE play_queues;
DROP TABLE playlist_entries;
DROP TABLE playlists;
