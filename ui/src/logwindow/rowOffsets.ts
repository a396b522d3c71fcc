// Where each row of the log list lies, for a list that grows at its end and
// loses rows at its start. Each row keeps the running total of the heights up
// to its end, counted from a fixed origin; a row's place is that total less
// the total before the first row kept. Appending a row or dropping the first
// one therefore costs the same however long the list is: nothing else moves.

export class RowOffsets {
  private readonly keys: Float64Array;
  private readonly ends: Float64Array;
  private head = 0;
  private size = 0;
  // The running total before the first row kept.
  private origin = 0;

  constructor(readonly capacity: number) {
    if (!Number.isInteger(capacity) || capacity < 1) throw new RangeError(`a list needs room for a row, not ${capacity}`);
    this.keys = new Float64Array(capacity);
    this.ends = new Float64Array(capacity);
  }

  get count(): number {
    return this.size;
  }

  /** The height of all rows. */
  get total(): number {
    return this.size === 0 ? 0 : this.ends[this.slot(this.size - 1)] - this.origin;
  }

  key(index: number): number {
    return this.keys[this.slot(index)];
  }

  start(index: number): number {
    return index === 0 ? 0 : this.ends[this.slot(index - 1)] - this.origin;
  }

  end(index: number): number {
    return this.ends[this.slot(index)] - this.origin;
  }

  height(index: number): number {
    return this.end(index) - this.start(index);
  }

  /** Adds a row at the end (keys only grow); a full list drops its first row. */
  push(key: number, height: number): void {
    if (this.size === this.capacity) this.shift();
    const before = this.size === 0 ? this.origin : this.ends[this.slot(this.size - 1)];
    const slot = this.slot(this.size);
    this.keys[slot] = key;
    this.ends[slot] = before + height;
    this.size++;
  }

  /** Drops the first rows while their key is below `key`. */
  dropBefore(key: number): void {
    while (this.size > 0 && this.keys[this.head] < key) this.shift();
  }

  clear(): void {
    this.head = 0;
    this.size = 0;
    this.origin = 0;
  }

  /** The index of the row with this key; -1 when there is none. */
  indexOfKey(key: number): number {
    let lo = 0;
    let hi = this.size - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >>> 1;
      const at = this.key(mid);
      if (at === key) return mid;
      if (at < key) lo = mid + 1;
      else hi = mid - 1;
    }
    return -1;
  }

  /** The row under `offset` pixels from the top (the first or last row beyond the ends); -1 when empty. */
  indexAt(offset: number): number {
    if (this.size === 0) return -1;
    let lo = 0;
    let hi = this.size - 1;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.end(mid) > offset) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }

  /**
   * Gives a row another height; the rows after it move. Rare (a row's text
   * laid out taller or shorter than worked out), so it may cost the rows that follow.
   */
  setHeight(index: number, height: number): boolean {
    const delta = height - this.height(index);
    if (delta === 0) return false;
    for (let i = index; i < this.size; i++) this.ends[this.slot(i)] += delta;
    return true;
  }

  private slot(index: number): number {
    const slot = this.head + index;
    return slot >= this.capacity ? slot - this.capacity : slot;
  }

  private shift(): void {
    this.origin = this.ends[this.head];
    this.head = this.head + 1 === this.capacity ? 0 : this.head + 1;
    this.size--;
  }
}
