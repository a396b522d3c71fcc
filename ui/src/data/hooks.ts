// The thin React side of the subscription data: the list under its data-hook
// key, and one updater per row or details sheet.
import { useCallback, useRef, useState } from "react";
import useSWR from "swr";
import { listSubscriptions, SUBSCRIPTIONS_KEY, updateSubscription, type UpdateMessageType } from "./subscriptions";

export function useSubscriptions() {
  return useSWR(SUBSCRIPTIONS_KEY, listSubscriptions);
}

export interface SubscriptionUpdater {
  update: (identifier: string) => Promise<void>;
  loading: boolean;
  message: string;
  messageType: UpdateMessageType | undefined;
  resetMessage: () => void;
}

export function useSubscriptionUpdate(): SubscriptionUpdater {
  const [loading, setLoading] = useState(false);
  const [message, setMessage] = useState("");
  const [messageType, setMessageType] = useState<UpdateMessageType | undefined>(undefined);
  const mounted = useRef(true);
  const update = useCallback(async (identifier: string) => {
    mounted.current = true;
    setLoading(true);
    setMessage("");
    setMessageType(undefined);
    try {
      const result = await updateSubscription(identifier);
      if (!mounted.current) return;
      setMessage(result.message);
      setMessageType(result.messageType);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);
  const resetMessage = useCallback(() => {
    setMessage("");
    setMessageType(undefined);
  }, []);
  return { update, loading, message, messageType, resetMessage };
}
