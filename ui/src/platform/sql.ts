// SQLite through the backend. A database is named by its URL ("sqlite:data.db",
// resolved in the application configuration directory); statements always
// use positional "?" parameters, never text pasted into the SQL.
//
// Commands:
//   plugin:sql|load     {db: string}                               -> string (the db URL); applies migrations
//   plugin:sql|execute  {db, query: string, values: json[]}        -> {rowsAffected: number, lastInsertId: number}
//   plugin:sql|select   {db, query: string, values: json[]}        -> object[] (rows keyed by column name)
//   plugin:sql|close    {db?: string}  (absent: every database)     -> boolean
import { invoke, invokePrepared, invokeTextStream, type ReplyStream } from "./core";

export interface QueryResult {
  rowsAffected: number;
  lastInsertId: number;
}

export class Database {
  private constructor(readonly path: string) {}

  /** Opens the database (running its migrations) and answers a handle. */
  static async load(path: string): Promise<Database> {
    const db = await invoke<string>("plugin:sql|load", { db: path });
    return new Database(db || path);
  }

  /** A handle for a database the backend already loaded at start. */
  static get(path: string): Database {
    return new Database(path);
  }

  execute(query: string, bindValues: unknown[] = []): Promise<QueryResult> {
    return invoke<QueryResult>("plugin:sql|execute", { db: this.path, query, values: bindValues });
  }

  select<T = Record<string, unknown>[]>(query: string, bindValues: unknown[] = []): Promise<T> {
    return invoke<T>("plugin:sql|select", { db: this.path, query, values: bindValues });
  }

  /** The reply of `select` undecoded, in pieces, to be decoded off the main thread (decodeReply). */
  selectText(query: string, bindValues: unknown[] = []): ReplyStream {
    return invokeTextStream("plugin:sql|select", { db: this.path, query, values: bindValues });
  }

  /** The call that `execute` makes, for a caller that prepares its text elsewhere (executePrepared). */
  executeCall(query: string, bindValues: unknown[] = []): { cmd: string; args: { db: string; query: string; values: unknown[] } } {
    return { cmd: "plugin:sql|execute", args: { db: this.path, query, values: bindValues } };
  }

  /** Runs an `execute` call whose JSON text was prepared elsewhere, given in pieces. */
  executePrepared(pieces: Iterable<string> | AsyncIterable<string>): Promise<QueryResult> {
    return invokePrepared<QueryResult>("plugin:sql|execute", pieces);
  }

  close(): Promise<boolean> {
    return invoke<boolean>("plugin:sql|close", { db: this.path });
  }
}

export default Database;
