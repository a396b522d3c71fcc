// A profile's data.db made outside the app, as an earlier run of it left it,
// and the state a crash leaves: a real SQLite writer (the sqlite3 tool)
// killed by strace in the middle of its commit.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// The schema script the app applies, taken from its source so the recorded
// checksum is the one the app computes.
export function schemaScript() {
  const source = fs.readFileSync(path.join(repo, 'src/app/db_migrations.cpp'), 'utf8');
  const found = /R"sql\(([\s\S]*?)\)sql"/.exec(source);
  if (!found) throw new Error('the schema script was not found in src/app/db_migrations.cpp');
  return found[1];
}

export function sqlite(file, sql) {
  const run = spawnSync('sqlite3', ['-bail', file], { input: sql, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`sqlite3 ${file}: ${run.stderr}`);
  return run.stdout;
}

const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;

// A data.db with the app's schema, its migration record (with `checksum`,
// the script's own unless given) and one subscription with its configuration.
export function makeDatabase(file, { identifier, name, config, checksum } = {}) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const script = schemaScript();
  const sum = checksum ?? crypto.createHash('sha256').update(script).digest('hex');
  const now = Date.now();
  sqlite(file, `${script}
CREATE TABLE _varnox_migrations ( version INTEGER PRIMARY KEY, description TEXT NOT NULL, installed_on INTEGER NOT NULL, checksum TEXT NOT NULL, execution_time_ms INTEGER NOT NULL);
INSERT INTO _varnox_migrations VALUES (1, 'create_initial_tables', ${Math.floor(now / 1000)}, ${quote(sum)}, 1);
INSERT INTO subscriptions (identifier, name, used_traffic, total_traffic, subscription_url, official_website, expire_time, last_update_time)
  VALUES (${quote(identifier)}, ${quote(name)}, 0, ${1024 ** 3}, 'http://127.0.0.1:9/sub', '', ${now + 30 * 86_400_000}, ${now});
INSERT INTO subscription_configs (identifier, config_content) VALUES (${quote(identifier)}, ${quote(config)});
`);
}

// Whether the file is shorter than the page count its header holds.
export function shorterThanItsHeader(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.length < 100) return false;
  const pageSize = bytes.readUInt16BE(16) === 1 ? 65536 : bytes.readUInt16BE(16);
  return bytes.length < pageSize * bytes.readUInt32BE(28);
}

// Runs `sql` on `file` with the sqlite3 tool, killed on entering its n-th
// pwrite64, for n = 1, 2, ... until the state is the one a crash mid-commit
// leaves when the write grows the file: the file shorter than its header
// says, with a hot journal beside it. Answers n.
export function crashMidCommit(file, sql) {
  const pristine = fs.readFileSync(file);
  const journal = `${file}-journal`;
  for (let n = 1; n < 1000; n++) {
    fs.rmSync(journal, { force: true });
    fs.writeFileSync(file, pristine);
    const run = spawnSync('strace', ['-qq', '-o', '/dev/null', '-e', 'trace=pwrite64', '-e', `inject=pwrite64:signal=KILL:when=${n}`, 'sqlite3', '-bail', file], {
      input: sql,
      encoding: 'utf8',
    });
    if (run.error) throw new Error(`strace: ${run.error.message}`);
    if (run.signal !== 'SIGKILL' && run.status !== 137) throw new Error(`the writer finished at write ${n} without reaching the state (${run.status} ${run.stderr})`);
    if (fs.existsSync(journal) && fs.statSync(journal).size > 0 && shorterThanItsHeader(file)) return n;
  }
  throw new Error('no crash state reached');
}
