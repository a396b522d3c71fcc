// File access through the backend, limited to the application directories
// (configuration, data, local data, cache, log) minus the webview's own data,
// plus files the user dropped on the window. A relative `path` is taken
// inside `baseDir`; an absolute one must lie inside the allowed scope.
//
// Commands (binary data is base64 text):
//   plugin:fs|exists          {path, options: {baseDir?}}                                  -> boolean
//   plugin:fs|read_file       {path, options: {baseDir?}}                                  -> string (base64)
//   plugin:fs|read_text_file  {path, options: {baseDir?}}                                  -> string (UTF-8)
//   plugin:fs|write_file      {path, data: base64, options: {baseDir?, append?, create?}}  -> null
//   plugin:fs|write_text_file {path, data: string, options: {baseDir?, append?, create?}}  -> null
//   plugin:fs|create          {path, options: {baseDir?}}            empty file, truncating -> null
//   plugin:fs|mkdir           {path, options: {baseDir?, recursive?}}                      -> null
//   plugin:fs|read_dir        {path, options: {baseDir?}}  -> {name, isFile, isDirectory, isSymlink}[]
//   plugin:fs|remove          {path, options: {baseDir?, recursive?}}                      -> null
//   plugin:fs|rename          {oldPath, newPath, options: {oldPathBaseDir?, newPathBaseDir?}} -> null
//   plugin:fs|copy_file       {fromPath, toPath, options: {fromPathBaseDir?, toPathBaseDir?}} -> null
//   plugin:fs|truncate        {path, len?: number, options: {baseDir?}}                    -> null
// Whole-file writes are atomic (temporary file, then rename) unless appending.
import { invoke, invokePrepared, invokeTextStream, type ReplyStream } from "./core";
import { base64ToBytes, bytesToBase64, type BytesLike } from "./bytes";
import type { BaseDirectory } from "./path";

export interface FsOptions {
  baseDir?: BaseDirectory;
}

export interface WriteOptions extends FsOptions {
  append?: boolean;
  /** Create the file when missing (default true). */
  create?: boolean;
}

export interface DirEntry {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
}

export function exists(path: string, options: FsOptions = {}): Promise<boolean> {
  return invoke<boolean>("plugin:fs|exists", { path, options });
}

export async function readFile(path: string, options: FsOptions = {}): Promise<Uint8Array> {
  return base64ToBytes(await invoke<string>("plugin:fs|read_file", { path, options }));
}

export function readTextFile(path: string, options: FsOptions = {}): Promise<string> {
  return invoke<string>("plugin:fs|read_text_file", { path, options });
}

/** The reply of readTextFile undecoded, in pieces, to be decoded off the main thread (decodeReply). */
export function readTextFileReply(path: string, options: FsOptions = {}): ReplyStream {
  return invokeTextStream("plugin:fs|read_text_file", { path, options });
}

export async function writeFile(path: string, data: BytesLike, options: WriteOptions = {}): Promise<void> {
  await invoke("plugin:fs|write_file", { path, data: bytesToBase64(data), options });
}

export async function writeTextFile(path: string, data: string, options: WriteOptions = {}): Promise<void> {
  await invoke("plugin:fs|write_text_file", { path, data, options });
}

/** The call writeTextFile makes, less its `data`, for a caller that prepares the text elsewhere. */
export function writeTextFileCall(path: string, options: WriteOptions = {}): { cmd: string; args: { path: string; options: WriteOptions } } {
  return { cmd: "plugin:fs|write_text_file", args: { path, options } };
}

/** Runs a writeTextFile call whose JSON text (with its `data`) was prepared elsewhere, given in pieces. */
export async function writeTextFilePrepared(pieces: Iterable<string> | AsyncIterable<string>): Promise<void> {
  await invokePrepared("plugin:fs|write_text_file", pieces);
}

export async function create(path: string, options: FsOptions = {}): Promise<void> {
  await invoke("plugin:fs|create", { path, options });
}

export async function mkdir(path: string, options: FsOptions & { recursive?: boolean } = {}): Promise<void> {
  await invoke("plugin:fs|mkdir", { path, options });
}

export function readDir(path: string, options: FsOptions = {}): Promise<DirEntry[]> {
  return invoke<DirEntry[]>("plugin:fs|read_dir", { path, options });
}

export async function remove(path: string, options: FsOptions & { recursive?: boolean } = {}): Promise<void> {
  await invoke("plugin:fs|remove", { path, options });
}

export async function rename(
  oldPath: string,
  newPath: string,
  options: { oldPathBaseDir?: BaseDirectory; newPathBaseDir?: BaseDirectory } = {},
): Promise<void> {
  await invoke("plugin:fs|rename", { oldPath, newPath, options });
}

export async function copyFile(
  fromPath: string,
  toPath: string,
  options: { fromPathBaseDir?: BaseDirectory; toPathBaseDir?: BaseDirectory } = {},
): Promise<void> {
  await invoke("plugin:fs|copy_file", { fromPath, toPath, options });
}

export async function truncate(path: string, len = 0, options: FsOptions = {}): Promise<void> {
  await invoke("plugin:fs|truncate", { path, len, options });
}
