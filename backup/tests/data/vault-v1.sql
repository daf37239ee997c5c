-- A vault database of schema version 1, the oldest the program upgrades:
-- blocks remember their last backup instead of a cleanup index; no backup
-- jobs, no per-vault values, no data offset, no chunk digests.
PRAGMA user_version = 1;
CREATE TABLE backups (backupid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, state integer not null);
CREATE TABLE blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, lastbackupid integer not null, size integer not null, chunkid integer not null, chunkoffset integer not null);
CREATE INDEX blocks_hash ON blocks (hash1);
CREATE TABLE directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, path text not null COLLATE BINARY);
CREATE UNIQUE INDEX directories_path ON directories (path);
CREATE TABLE files (fileid integer PRIMARY KEY, directoryid integer not null, filename text not null COLLATE BINARY, metadata text COLLATE BINARY, size integer not null, type integer not null, lastmodified integer not null, addedinbackupid integer not null, lastbackupid integer not null, backupjobid integer not null, deviceid integer not null, devicefileid integer not null, blockdata text);
CREATE INDEX files_directory ON files (directoryid);
CREATE INDEX files_device ON files (deviceid, devicefileid);
CREATE TABLE chunks (chunkid integer PRIMARY KEY, totalsize integer not null, garbagesize integer not null, deleteflag integer);
CREATE TABLE fileblocks (fileid integer not null, blockid integer not null, idx integer not null);
CREATE INDEX fileblocks_fileid ON fileblocks (fileid, idx);
CREATE INDEX fileblocks_blockid ON fileblocks (blockid);

INSERT INTO backups (backupid, startdate, state) VALUES (1, 1000000, 1), (2, 2000000, 1), (3, 3000000, 1);
INSERT INTO directories VALUES (0, NULL, ''), (1, 0, '/home'), (2, 1, '/home/u');
-- a.txt is current; old.txt left after backup 1, older.txt after 2,
-- gone.txt after 3 (no backup 4 yet).
INSERT INTO files VALUES (1, 2, 'a.txt', 'meta-a', 150, 0, 500, 1, 2000000000, 1, 7, 8, NULL);
INSERT INTO files VALUES (2, 2, 'old.txt', NULL, 10, 0, 400, 1, 1, 1, 7, 9, 'tiny');
INSERT INTO files VALUES (3, 2, 'older.txt', NULL, 20, 0, 300, 1, 2, 1, 7, 10, NULL);
INSERT INTO files VALUES (4, 2, 'gone.txt', NULL, 30, 0, 200, 1, 3, 1, 7, 11, NULL);
INSERT INTO blocks VALUES (1, 11, 12, 3, 100, 1, 0);
INSERT INTO blocks VALUES (2, 21, 22, 9, 50, 1, 100);
INSERT INTO chunks VALUES (1, 150, 0, 0);
INSERT INTO fileblocks VALUES (1, 1, 0), (1, 2, 1);
