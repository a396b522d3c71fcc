export { currentLanguage, fillPlaceholders, loadLanguage, reloadLanguage, setCurrentLanguage, translate } from "./translate";
export type { Language, TextKey, TextParams } from "./translate";
export { en } from "./en";
export { zh } from "./zh";
export { formatDate, formatDateTime, formatTimeSince } from "./dates";
