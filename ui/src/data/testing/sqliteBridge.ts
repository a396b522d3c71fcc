// Answers the page's "plugin:sql|…" commands with a real SQLite database
// (the sqlite3 tool on a temporary file, foreign keys on, as the backend
// opens it), created with the application's schema.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { FakeBridge } from "../../test/fakeBridge";

// The application's migration, as the backend applies it.
const SCHEMA = `
CREATE TABLE subscriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    identifier TEXT NOT NULL UNIQUE,
    name TEXT,
    used_traffic INTEGER DEFAULT 0,
    total_traffic INTEGER DEFAULT 1,
    subscription_url TEXT,
    official_website TEXT,
    expire_time INTEGER DEFAULT (strftime('%s', 'now', '+30 days')),
    last_update_time INTEGER DEFAULT (strftime('%s', 'now'))
);
CREATE TABLE subscription_configs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    identifier TEXT NOT NULL,
    config_content TEXT,
    FOREIGN KEY (identifier) REFERENCES subscriptions(identifier) ON DELETE CASCADE
);`;

function literal(value: unknown): string {
  if (value === null || value === undefined) return "NULL";
  if (typeof value === "number") return Number.isFinite(value) ? String(value) : "NULL";
  if (typeof value === "boolean") return value ? "1" : "0";
  return `'${String(value).replace(/'/g, "''")}'`;
}

// Binds "?" parameters as literals; the statements of these tests hold no "?" in text.
function bind(query: string, values: unknown[]): string {
  let index = 0;
  return query.replace(/\?/g, () => literal(values[index++]));
}

export interface SqliteFixture {
  file: string;
  run(sql: string): Record<string, unknown>[];
  /** Makes the next statements matching `pattern` fail with `error`. */
  failWhen(pattern: RegExp, error: string): void;
  statements: string[];
  dispose(): void;
}

export function installSqlite(bridge: FakeBridge): SqliteFixture {
  const dir = mkdtempSync(join(tmpdir(), "varnox-sql-"));
  const file = join(dir, "data.db");
  const failures: [RegExp, string][] = [];
  const run = (sql: string): Record<string, unknown>[] => {
    const out = execFileSync("sqlite3", ["-json", file], { input: `PRAGMA foreign_keys = ON;\n${sql};`, encoding: "utf8" });
    return out.trim() === "" ? [] : (JSON.parse(out) as Record<string, unknown>[]);
  };
  run(SCHEMA);
  const statements: string[] = [];
  const fail = (query: string) => failures.find(([pattern]) => pattern.test(query))?.[1];
  bridge.on("plugin:sql|load", (args) => ({ ok: args.db }));
  bridge.on("plugin:sql|select", (args) => {
    const query = String(args.query);
    statements.push(query);
    const error = fail(query);
    if (error) return { err: error };
    return { ok: run(bind(query, args.values as unknown[])) };
  });
  bridge.on("plugin:sql|execute", (args) => {
    const query = String(args.query);
    statements.push(query);
    const error = fail(query);
    if (error) return { err: error };
    try {
      const rows = run(`${bind(query, args.values as unknown[])};\nSELECT changes() AS n, last_insert_rowid() AS id`);
      const last = rows[rows.length - 1] ?? { n: 0, id: 0 };
      return { ok: { rowsAffected: Number(last.n), lastInsertId: Number(last.id) } };
    } catch (error) {
      return { err: String((error as { stderr?: string }).stderr ?? error).trim() };
    }
  });
  return {
    file,
    run,
    statements,
    failWhen: (pattern, error) => void failures.push([pattern, error]),
    dispose: () => rmSync(dir, { recursive: true, force: true }),
  };
}
