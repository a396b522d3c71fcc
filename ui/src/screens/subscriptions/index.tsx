import { Layers } from "lucide-react";
import { translate } from "../../texts";
import { ScreenPlaceholder } from "../ScreenPlaceholder";

export default function SubscriptionsScreen() {
  return <ScreenPlaceholder title={translate("subscription_management")} icon={<Layers size={26} aria-hidden />} />;
}
