import { Power } from "lucide-react";
import { translate } from "../../texts";
import { ScreenPlaceholder } from "../ScreenPlaceholder";

export default function HomeScreen() {
  return <ScreenPlaceholder title={translate("home")} icon={<Power size={26} aria-hidden />} />;
}
