// Answers the page's "plugin:sql|…" commands with a real SQLite database
// (the sqlite3 tool on a temporary file, foreign keys on, as the backend
// opens it), created with the application's schema.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { FakeBridge } from "./fakeBridge";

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

/** The top-level JSON arrays of sqlite3's -json output, one per statement that printed rows. */
function topLevelArrays(text: string): Record<string, unknown>[][] {
  const arrays: Record<string, unknown>[][] = [];
  let depth = 0;
  let begin = -1;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === "\\") i++;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === "[" || c === "{") {
      if (depth === 0) begin = i;
      depth++;
    } else if (c === "]" || c === "}") {
      depth--;
      if (depth === 0) arrays.push(JSON.parse(text.slice(begin, i + 1)));
    }
  }
  return arrays;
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
    const out = execFileSync("sqlite3", ["-json", file], { input: `.timeout 5000\nPRAGMA foreign_keys = ON;\n${sql};`, encoding: "utf8" });
    return out.trim() === "" ? [] : (JSON.parse(out) as Record<string, unknown>[]);
  };
  run(SCHEMA);
  const statements: string[] = [];
  const fail = (query: string) => failures.find(([pattern]) => pattern.test(query))?.[1];
  // The page's statements go to one long-lived sqlite3 process (a connection,
  // as the backend keeps one); each ends with a marker row.
  const shell = spawn("sqlite3", ["-json", file], { stdio: ["pipe", "pipe", "pipe"] });
  // The test's own reads may overlap the page's statements: wait for the lock instead of failing.
  shell.stdin.write(".timeout 5000\nPRAGMA foreign_keys = ON;\n");
  let out = "";
  let err = "";
  let waiting: (() => void) | null = null;
  shell.stdout.on("data", (chunk: Buffer) => {
    out += chunk.toString("utf8");
    waiting?.();
  });
  shell.stderr.on("data", (chunk: Buffer) => (err += chunk.toString("utf8")));
  const MARK = "__varnox_end__";
  let queue: Promise<unknown> = Promise.resolve();
  const query = (sql: string): Promise<Record<string, unknown>[]> => {
    const job = queue.then(
      () =>
        new Promise<Record<string, unknown>[]>((resolve, reject) => {
          out = "";
          err = "";
          const check = () => {
            const at = out.indexOf(`"${MARK}"`);
            if (at < 0) return;
            waiting = null;
            // Errors are written to stderr before the next statement runs; give that pipe a turn.
            setTimeout(() => {
              if (err.trim() !== "") return reject(new Error(err.trim()));
              const results = topLevelArrays(out);
              results.pop(); // the marker
              const rows = results;
              resolve(rows.length > 0 ? rows[rows.length - 1] : []);
            }, 2);
          };
          waiting = check;
          shell.stdin.write(`${sql};\nSELECT '${MARK}' AS m;\n`);
        }),
    );
    queue = job.catch(() => undefined);
    return job;
  };
  bridge.on("plugin:sql|load", (args) => ({ ok: args.db }));
  bridge.on("plugin:sql|select", async (args) => {
    const text = String(args.query);
    statements.push(text);
    const error = fail(text);
    if (error) return { err: error };
    try {
      return { ok: await query(bind(text, args.values as unknown[])) };
    } catch (e) {
      return { err: (e as Error).message };
    }
  });
  bridge.on("plugin:sql|execute", async (args) => {
    const text = String(args.query);
    statements.push(text);
    const error = fail(text);
    if (error) return { err: error };
    try {
      const rows = await query(`${bind(text, args.values as unknown[])};\nSELECT changes() AS n, last_insert_rowid() AS id`);
      const last = rows[rows.length - 1] ?? { n: 0, id: 0 };
      return { ok: { rowsAffected: Number(last.n), lastInsertId: Number(last.id) } };
    } catch (e) {
      return { err: (e as Error).message };
    }
  });
  return {
    file,
    run,
    statements,
    failWhen: (pattern, error) => void failures.push([pattern, error]),
    dispose: () => {
      shell.stdin.end();
      shell.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
